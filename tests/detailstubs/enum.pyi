# The enumeration classes: a class is an enumeration when one of its bases is one
# of these four.
from typing import Self

class EnumMeta(type): ...

class Enum:
    name: str

class IntEnum(int, Enum): ...

class Flag(Enum):
    def __or__(self, other: Self) -> Self: ...

class IntFlag(int, Flag): ...

def unique(cls: object) -> object: ...
