# Stands in for the environment's pysource.filestmtlinecache.
"""The logical lines of one file read from disk, named by the change finder of
regionbodycache, and what the scanners follow of them: the modification time the
lines were matched against, a checksum blind to line endings, the line for a line
number, and the "modified" signal."""
import hashlib
import io
import os

from parsetools import stmtline as stmttok
from pysource import _quickget, regionbodycache, stmtline
from zirkbase import destroyable, location

# The bytes of physical lines one step of a sliced read takes at most (a single longer
# line is one step): a few milliseconds of reading.
kReadStepBytes = 16 * 1024

# The lines read and not yet named that a sliced read keeps before it names them (a
# few milliseconds of naming): each naming of lines added at the end counts the scopes
# of every line before them again, at about three times the cost a line of a naming of
# the whole list, so lines are named in batches of at least this many, or all at the
# reading's end; most files are named whole, once.
kMaxNameBatch = 2048


class CDelta:
    """What one update changed: the logical lines `added` and `removed`."""

    def __init__(self, added=(), removed=()):
        self.added = list(added)
        self.removed = list(removed)


def LogicalsNamed(text):
    """The logical lines of `text`, each named with its scope by the change finder."""
    lines = stmtline.LogicalsForText(text) if text else []
    finder = regionbodycache.CChangeFinder(lines)
    try:
        finder.FindChanges(list(lines), [])
    finally:
        finder.destroy()
    return lines


def EOLBlindDigest(content, pos=0, end=None, digest=None):
    """The digest of `content` blind to line endings, fed its bytes [pos, end) onto
    `digest` (new when None), the slice widened past a carriage return at its end so
    that no CR LF pair is split between two slices."""
    digest = hashlib.md5() if digest is None else digest
    end = len(content) if end is None else min(end, len(content))
    while end < len(content) and content[end - 1] == 13:
        end += 1
    if content.find(b"\r", pos, end) < 0:
        # Nearly every file: the bytes are hashed where they are, neither copied nor
        # scanned again by the replacements.
        digest.update(memoryview(content)[pos:end])
    else:
        digest.update(content[pos:end].replace(b"\r\n", b"\n").replace(b"\r", b"\n"))
    return digest, end


def _ReadAsUpdate(content):
    """The UTF-8 bytes of `content` decoded as Update decodes it, undecodable bytes
    replaced: `content` itself where it is valid UTF-8, so that a large file's bytes are
    not held twice, nor its text, while it is read."""
    if content is None:
        return b""
    if content.isascii():  # valid UTF-8 without making the text of the test below
        return content
    try:
        content.decode("utf-8")
    except UnicodeDecodeError:
        return content.decode("utf-8", "replace").encode("utf-8")
    return content


class CSlicedRead:
    """The logical lines of UTF-8 `data` read and named a step at a time, as
    LogicalsNamed reads them at once: a step tokenizes about kReadStepBytes, from the
    physical lines that follow, finishing the logical line it is in unless that line
    alone is longer, which then goes on in the next step; the lines read are named in
    batches (kMaxNameBatch).  `fPos` is the count of bytes read so far; `fLines` the
    lines once complete.  The digest of `content` blind to line endings is then found in
    steps of kReadStepBytes too: `fChecksum` once found."""

    def __init__(self, data, content=b""):
        self.fData = data
        self.fPos = 0
        self.fLines = []
        self.fChecksum = None
        self._fContent = content
        self._fDigest = (None, 0)
        self._fHeld = []
        self._fStream = io.BytesIO(data)
        parser = stmttok.CreateStmtLineParser(
            copy_strings=True, skip_whitespace_lines=False, remove_comments=False)
        self._fReading = parser.CreateReading(self._fStream.readline, 0)
        self._fFinder = regionbodycache.CChangeFinder(self.fLines)

    def Step(self):
        """Reads one step; whether the reading is complete."""
        data, pos = self.fData, self.fPos
        reading = self._fReading
        if not reading.IsFinished():
            # The lines that end within the step's bytes; where the rest of the data
            # is that short, all of them, unbounded, so that the same step then meets
            # the end of the input rather than a step of its own, which needs no count
            # of them either.
            if len(data) - pos <= kReadStepBytes:
                count = limit = -1
            else:
                count = max(1, data.count(b"\n", pos, pos + kReadStepBytes))
                limit = kReadStepBytes
            try:
                got = reading.Read(count, limit)
            except ValueError:
                # Text the tokenizer refuses has no lines at all.
                self.fLines, self._fHeld, self.fPos = [], [], len(data)
                return self._StepDigest()
            self.fPos = self._fStream.tell()
            # Comment lines at the end are named by the line that follows them: they
            # wait for it.
            held = self._fHeld
            held.extend(got)
            end = len(held)
            while end and held[end - 1].fType == "comment":
                end -= 1
            if end >= kMaxNameBatch:
                self._Name(held[:end])
                del held[:end]
        if not reading.IsFinished():
            return False
        if self._fHeld:
            self._Name(self._fHeld)
            self._fHeld = []
        return self._StepDigest()

    def _StepDigest(self):
        digest, pos = self._fDigest
        if digest is None or pos < len(self._fContent):
            self._fDigest = EOLBlindDigest(self._fContent, pos, pos + kReadStepBytes, digest)
            return False
        self.fChecksum = digest.hexdigest()
        self._fFinder.destroy()
        return True

    def _Name(self, added):
        self.fLines.extend(added)
        self._fFinder.FindChanges(added, [])


class CFileStmtLineCache(destroyable.CDestroyable):
    """The logical lines (CStmtLine) of the file at `loc`, in file order.

    The file is read by `Update`, or over several calls of `UpdateInSlices`; until
    then there are no lines and `fMatchedDiskMTime` is None.  Each update that
    changes the lines emits "modified" with (the cache, a CDelta).
    """

    kSignals = ("modified",)

    def __init__(self, loc):
        super().__init__(self.kSignals)
        self.fLocation = loc
        self.fMatchedDiskMTime = None
        self._fLogicalList = []
        self._fContent = None
        self.fSavedWords = []  # the arguments of every SaveWordsToDb call
        self.fSlicedRead = None  # the read under way, with what UpdateInSlices read first
        self._fChecksum = None  # the content's, once asked for or found by a sliced read

    def _Read(self):
        """(modification time, content bytes); (0.0, None) for a missing file."""
        path = location.PathOf(self.fLocation)
        if path is None:
            return 0.0, None
        try:
            mtime = os.stat(path).st_mtime
            with open(path, "rb") as f:
                return mtime, f.read()
        except OSError:
            return 0.0, None

    def Update(self):
        """Brings the lines up to date with the file; False when it cannot be read
        (the lines are then empty and the time 0.0)."""
        self.fSlicedRead = None
        mtime, content = self._Read()
        if self._Unchanged(mtime, content):
            return content is not None
        text = "" if content is None else content.decode("utf-8", "replace")
        return self._Take(mtime, content, LogicalsNamed(text))

    def UpdateInSlices(self, end_time):
        """What `Update` does, in slices: reads until the deadline `end_time` passes
        (one step at least) and answers None while lines remain to be read, then what
        `Update` answers.  The file is read once, at the first call."""
        if self.fSlicedRead is None:
            mtime, content = self._Read()
            if self._Unchanged(mtime, content):
                return content is not None
            self.fSlicedRead = (mtime, content, CSlicedRead(_ReadAsUpdate(content), content or b""))
        mtime, content, read = self.fSlicedRead
        while not read.Step():
            if _quickget.OutOfTime(end_time):
                return None
        self.fSlicedRead = None
        return self._Take(mtime, content, read.fLines, read.fChecksum)

    def _Unchanged(self, mtime, content):
        return content == self._fContent and mtime == self.fMatchedDiskMTime

    def _Take(self, mtime, content, lines, checksum=None):
        """Makes `lines` the lines of `content` read at `mtime` (whose checksum is
        `checksum` when known); what Update answers."""
        self.fMatchedDiskMTime = mtime
        self._fContent = content
        self._fChecksum = checksum
        removed = list(self._fLogicalList)
        self._fLogicalList[:] = lines
        if removed or self._fLogicalList:
            self.emit("modified", self, CDelta(self._fLogicalList, removed))
        return content is not None

    def GetEOLBlindChecksum(self):
        """A digest of the content read, the same for any line-ending style."""
        if self._fChecksum is None:
            self._fChecksum = EOLBlindDigest(self._fContent or b"")[0].hexdigest()
        return self._fChecksum

    def _IndexForLineno(self, lineno):
        """The index of the logical line that holds the line `lineno`."""
        return _quickget.IndexForLineno(self._fLogicalList, lineno)

    def SaveWordsToDb(self, *args):
        self.fSavedWords.append(args)

    def _destroy_impl(self):
        self.fSlicedRead = None
        del self._fLogicalList[:]
