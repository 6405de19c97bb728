# -*- coding: utf-8 -*-
"""A small module with non-ASCII text, used by the demo."""
import json
import os
from collections import OrderedDict

GREETING = "Grüße aus Köln — ½ € 😀"


def café(naïve: str, *, ünits: int = 3) -> str:
    """Return naïve repeated ünits times."""
    return naïve * ünits


class Über:
    π = 3.14159

    def área(self, r):
        return self.π * r * r

    def twice(self, r):
        return 2 * self.área(r)


class Box[T]:
    def put(self, item: T) -> None:
        self.item = item


class IntBox(Box[int]):
    pass


LABEL = f"{GREETING!r:>{40}} ({len(GREETING)} chars)"
sizes = []  # type: list[int]

ordered = OrderedDict(a=1)
encoded = json.dumps(sizes)
shout = café("ß").upper()
area = Über().área(2.0)
longer = len(GREETING) + 1
empty = not sizes
kind = type(GREETING)
u = Über()
u_area = u.área(1.0)
here = os.path.join(os.sep, "demo")
again = café("x", ünits=2)
