# The typing module's source as far as the details tests read it: where a protocol
# base named in the typing stub is resolved.
class Generic:
    pass


class Protocol:
    pass
