# Stands in for the environment's pysource.analysisdb.
"""The analysis database: per file, the rows of its scope facts records, its token
table, its scans done and checksum, kept in one SQLite file.

A file's data is one version, the modification time it was saved at: reads at another
time find nothing, and a save at a new time replaces the old version's rows.  The
token table is append-only and so stays valid across versions.  Each change is one
transaction in SQLite's write-ahead log, which ignores one that a killed process left
unfinished.  A record row is keyed by its first five fields, so a save replaces a row in
one statement.  Each write that changes a file's rows or token table counts in the file's
row, so that another process's change is seen at the next look whatever values it
leaves; a write of what is stored already writes nothing.
"""
import collections
import contextlib
import functools
import hashlib
import json
import os
import sqlite3
import time

from zirkbase import destroyable, location

# The project recorded for data saved while no project is open.
kNoProjectLocation = object()

kApplicationId = 0x5A6B4144  # "ZkAD"
kSchemaVersion = 3
# The connection's page cache, in KiB.
_kPageCacheKiB = 256
_kBusySeconds = 5.0  # how long a statement waits for a file another process holds
_kSQLiteHeader = b"SQLite format 3\x00"
_kNoProject = ""  # kNoProjectLocation in the projects column
# What a file that is empty or new has of application id, schema version and tables.
_kEmptyFile = (0, 0, 0)

_kSecondFilesTable = """CREATE TABLE files (
        id INTEGER PRIMARY KEY,
        url TEXT NOT NULL UNIQUE,
        mtime REAL,
        scans_done TEXT NOT NULL DEFAULT '',
        checksum,
        token_data BLOB,
        projects TEXT)"""
# Counts the changes of the file's rows and token table, so that another writer's change
# shows in the file's state when it leaves every other value of the file as it was (rows
# replaced under the same keys, at the same time, with the same count).
_kChangesColumn = "changes INTEGER NOT NULL DEFAULT 0"
# The text SQLite keeps of the table once the column is added to a file that lacks it.
_kFilesTable = _kSecondFilesTable[:-1] + ", " + _kChangesColumn + ")"
_kRecordsTable = """CREATE TABLE records (
        file_id INTEGER NOT NULL REFERENCES files (id),
        for_scope TEXT NOT NULL,
        scan_name TEXT,
        scanned_url TEXT NOT NULL,
        scanned_scope TEXT NOT NULL,
        depends BLOB NOT NULL,
        class_ibytes BLOB,
        import_ibytes BLOB,
        serialized_data BLOB)"""
# The key of a row; a missing scan name is keyed as an empty blob (never a scan name's
# text), as SQLite holds no two NULLs equal.  Reads by file and scope use its prefix.
_kRecordsKey = ("CREATE UNIQUE INDEX records_key ON records (file_id, for_scope, "
                "coalesce(scan_name, x''), scanned_url, scanned_scope)")
_kSchema = [_kFilesTable, _kRecordsTable, _kRecordsKey]
# The first schema version: its records had no key, only this index.
_kFirstRecordsIndex = "records_by_scope"
# The earlier schema versions; the second's files had no change counter.
_kOldSchemas = {
    1: [_kSecondFilesTable, _kRecordsTable,
        f"CREATE INDEX {_kFirstRecordsIndex} ON records (file_id, for_scope)"],
    2: [_kSecondFilesTable, _kRecordsTable, _kRecordsKey],
}

_kRecordColumns = ("file_id, for_scope, scan_name, scanned_url, scanned_scope, depends, "
                   "class_ibytes, import_ibytes, serialized_data")
_kFileStateQuery = ("SELECT url, mtime, scans_done, checksum, token_data, projects, "
                    "changes, (SELECT count(*) FROM records WHERE file_id = files.id) "
                    "AS records FROM files")
# The place of the token table in a row of _kFileStateQuery.
_kStateTokenData = 4
_kFileRowQuery = ("SELECT id, mtime, scans_done, checksum, token_data, projects FROM files "
                  "WHERE url = ?")
# The places of the values in a row of _kFileRowQuery.
_kId, _kMtime, _kTokenData, _kProjects = 0, 1, 4, 5
# Many urls as one parameter: a JSON array, so one prepared statement serves any count.
_kUrlsParameter = "(SELECT value FROM json_each(?))"


def _Same(column, value):
    """SQL that is true when the stored value of `column` is `value` itself, of the same
    type: IS alone holds an integer and a real of one number equal."""
    return f"({column} IS {value} AND typeof({column}) = typeof({value}))"


# A write counts a change in the file's row only when it changes what is stored, so that
# another writer's write of what is there already leaves readers' records alone.
# A row of the file with the key of the row given and its values.
_kSameRecord = ("SELECT 1 FROM records WHERE file_id = ?1 AND for_scope = ?2 AND "
                "coalesce(scan_name, x'') = coalesce(?3, x'') AND scanned_url = ?4 AND "
                "scanned_scope = ?5 AND " + " AND ".join(
                    _Same(column, f"?{n}") for column, n in (
                        ("scan_name", 3), ("depends", 6), ("class_ibytes", 7),
                        ("import_ibytes", 8), ("serialized_data", 9))))
# A save's update of the file's row, given its time, scans done, checksum and projects,
# whether a token table is given and the table, the row's id and whether rows were
# written: it writes only when a value differs or rows were written.
_kSaveFile = ("UPDATE files SET mtime = ?1, scans_done = ?2, checksum = ?3, "
              "projects = ?4, token_data = CASE WHEN ?5 THEN ?6 ELSE "
              "token_data END, changes = changes + 1 WHERE id = ?7 AND (?8 OR NOT ("
              + " AND ".join(_Same(column, value) for column, value in (
                  ("mtime", "?1"), ("scans_done", "?2"), ("checksum", "?3"),
                  ("projects", "?4")))
              + " AND (NOT ?5 OR " + _Same("token_data", "?6") + ")))")
# Another file's token table, written only when it differs.
_kSaveTokenData = ("UPDATE files SET token_data = ?1, changes = changes + 1 WHERE id = ?2 "
                   "AND NOT " + _Same("token_data", "?1"))
# A clear of a file's values, written only when it has any or rows; run before its rows
# are deleted.
_kClearFile = ("UPDATE files SET mtime = NULL, scans_done = '', checksum = NULL, "
               "token_data = NULL, projects = NULL, changes = changes + 1 WHERE id = ?1 "
               "AND NOT (mtime IS NULL AND scans_done IS '' AND checksum IS NULL AND "
               "token_data IS NULL AND projects IS NULL AND NOT EXISTS (SELECT 1 FROM "
               "records WHERE file_id = ?1))")
_kDeleteRecord = ("DELETE FROM records WHERE file_id = (SELECT id FROM files WHERE "
                  "url = ?) AND for_scope = ? AND coalesce(scan_name, x'') = "
                  "coalesce(?, x'') AND scanned_url = ? AND scanned_scope = ?")
_kCountChange = "UPDATE files SET changes = changes + 1 WHERE url = ?"

# Called, when set, inside SaveDataForFile's transaction once everything is written
# and before it is committed: tests stop a writer there.
_gSaveHook = None


def _TokenDataDigest(value):
    """What a file's state keeps of its token table: a digest of the bytes (every file's
    state is kept, and tables are most of it), any other stored value as it is."""
    if isinstance(value, bytes):
        return hashlib.blake2b(value, digest_size=16).digest()
    return value


def _DbgGetAllScopeNames(loc, mtime):
    """The names of all scopes of a file as the environment finds them; None: not known
    here (tests replace it)."""
    return None


class CAnalysisDbError(Exception):
    """A file that is not an analysis database this build can read."""


class CDamagedDbError(CAnalysisDbError, sqlite3.DatabaseError):
    """An analysis database whose file SQLite cannot read: damaged pages or tables."""


def _Text(data):
    """A TEXT value as str; one that is not UTF-8 stays bytes, which no reader takes
    for text, so the value counts as damaged instead of failing the whole query."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data


# The start of the sqlite3 module's report of a TEXT value that is not UTF-8.
_kUndecodedText = "Could not decode to UTF-8"


def _TextOrNone(value):
    return value if isinstance(value, str) else None


def _Unreadable(method):
    """Turns SQLite's report of a damaged or foreign file into CDamagedDbError.  The
    report of a damaged schema can quote bytes that are not UTF-8, which the sqlite3
    module fails to decode (text values never fail: see _Rows)."""
    @functools.wraps(method)
    def Guarded(self, *args, **kwargs):
        try:
            return method(self, *args, **kwargs)
        except UnicodeDecodeError as exc:
            raise CDamagedDbError(f"{self.fPath} cannot be read: {exc}") from exc
        except sqlite3.DatabaseError as exc:
            name = getattr(exc, "sqlite_errorname", None) or ""
            if not name.startswith(("SQLITE_CORRUPT", "SQLITE_NOTADB")):
                raise
            raise CDamagedDbError(f"{self.fPath} cannot be read: {exc}") from exc
    return Guarded


class CAnalysisDb(destroyable.CDestroyable):
    """The analysis database in the SQLite file `path`, made when missing or empty.

    project_loc -- the open project's location, recorded as a saver of each file
    written; None while no project is open.
    """

    kSignals = ("external-db-contents-changed",)

    def __init__(self, path, project_loc=None):
        super().__init__(self.kSignals)
        from pysource import factcodec

        self._fCon = None
        self.fPath = os.fspath(path)
        self.fProjectLoc = project_loc
        self._fCodec = factcodec.CScopeRecSerializer()
        self._CheckHeader()
        self._fCon = sqlite3.connect(self.fPath, timeout=_kBusySeconds, isolation_level=None,
                                     cached_statements=256)
        try:
            self._OpenSchema()
            self._fSeenVersion, self._fSeenFiles = self._DataVersion(), self._FileStates()
        except BaseException:
            self._fCon.close()
            self._fCon = None
            raise

    def _CheckHeader(self):
        try:
            with open(self.fPath, "rb") as f:
                head = f.read(len(_kSQLiteHeader))
        except FileNotFoundError:
            return
        if head and head != _kSQLiteHeader:
            raise CAnalysisDbError(f"{self.fPath} is not an SQLite database")

    @_Unreadable
    def _OpenSchema(self):
        con = self._fCon
        # One read transaction, so that the version and the tables checked are of one
        # moment while another process sets the file up or brings it up to date.
        con.execute("BEGIN")
        try:
            kind = self._Kind()
            if kind != _kEmptyFile:
                self._CheckKind(kind)
                self._CheckContents(_kSchema if kind[1] == kSchemaVersion
                                    else _kOldSchemas[kind[1]])
        finally:
            if con.in_transaction:
                con.execute("ROLLBACK")
        # A committed transaction survives a killed process in the log; one left
        # unfinished is ignored.  NORMAL syncs at checkpoints: a power cut may lose the
        # last saves but never leaves a half-made one.
        self._SwitchToLog()
        con.execute("PRAGMA synchronous = NORMAL")
        # The system's file cache keeps the file's pages, so a small page cache of our
        # own costs no time, where SQLite's default holds 2 MB for the connection's
        # life.  A transaction larger than it spills into the log, uncommitted all the
        # same.
        con.execute(f"PRAGMA cache_size = -{_kPageCacheKiB}")
        if kind[1] == kSchemaVersion:
            return
        # Another process may have set the file up since the look above: the
        # transaction looks again, and no other writer changes the file inside it.
        with self._Transaction():
            kind = self._Kind()
            if kind == _kEmptyFile:
                for statement in _kSchema:
                    con.execute(statement)
                con.execute(f"PRAGMA application_id = {kApplicationId}")
                con.execute(f"PRAGMA user_version = {kSchemaVersion}")
            else:
                self._CheckKind(kind)
                if kind[1] < kSchemaVersion:
                    self._Migrate(kind[1])

    def _SwitchToLog(self):
        """The change into the write-ahead log, which SQLite refuses at once, without
        waiting, while another process holds the file: tried again until the
        connection's own wait for a busy file has passed."""
        deadline = time.monotonic() + _kBusySeconds
        while True:
            try:
                self._fCon.execute("PRAGMA journal_mode = WAL")
                return
            except sqlite3.OperationalError as exc:
                if (getattr(exc, "sqlite_errorname", "") != "SQLITE_BUSY"
                        or time.monotonic() >= deadline):
                    raise
            time.sleep(0.005)

    def _Kind(self):
        """(application id, schema version, count of tables) of the file."""
        con = self._fCon
        return (con.execute("PRAGMA application_id").fetchone()[0],
                con.execute("PRAGMA user_version").fetchone()[0],
                con.execute("SELECT count(*) FROM sqlite_master").fetchone()[0])

    def _CheckKind(self, kind):
        """Refuses a file that is not of the analysis database, or of a schema version
        that this build cannot read."""
        app_id, version, _ = kind
        if app_id != kApplicationId:
            raise CAnalysisDbError(f"{self.fPath} is not an analysis database")
        if version > kSchemaVersion:
            raise CAnalysisDbError(f"{self.fPath} has schema version {version}; this "
                                   f"build reads up to {kSchemaVersion}")
        if version != kSchemaVersion and version not in _kOldSchemas:
            raise CDamagedDbError(f"{self.fPath} has schema version {version}, which no "
                                  f"build makes")

    def _Rows(self, query, params=()):
        """The rows of `query`, as tuples.  The sqlite3 module decodes their text; when
        a TEXT value is not UTF-8, which fails that, the query is read again with each
        text decoded by _Text, so that the value reads as bytes."""
        try:
            return self._fCon.execute(query, params).fetchall()
        except sqlite3.OperationalError as exc:
            if not str(exc).startswith(_kUndecodedText):
                raise
        self._fCon.text_factory = _Text
        try:
            return self._fCon.execute(query, params).fetchall()
        finally:
            self._fCon.text_factory = str

    def _CheckContents(self, schema):
        """A file whose pages SQLite finds damaged, or whose tables are not those of
        `schema` (a damaged schema), cannot be read at all."""
        problems = [row[0] for row in self._Rows("PRAGMA quick_check")]
        if problems != ["ok"]:
            raise CDamagedDbError(f"{self.fPath} is damaged: {problems[0]}")
        # Counted, not sorted: a damaged text that is not UTF-8 reads back as bytes,
        # which no str orders against.
        found = collections.Counter(row[0] for row in self._Rows(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"))
        if found != collections.Counter(schema):
            raise CDamagedDbError(f"{self.fPath} has tables this build does not make")

    def _Migrate(self, version):
        """Brings a database of an earlier schema version to this one (inside a
        transaction).  The first's rows are keyed by their first five fields (the last
        saved of any two with the same key kept, as a save replaced them), in the order
        they were saved; the files of the first two get their change counter, which
        leaves their rows as they are."""
        con = self._fCon
        if version < 2:
            con.execute("ALTER TABLE records RENAME TO records_old")
            con.execute(f"DROP INDEX IF EXISTS {_kFirstRecordsIndex}")
            con.execute(_kRecordsTable)
            con.execute(_kRecordsKey)
            con.execute(f"INSERT OR REPLACE INTO records ({_kRecordColumns}) "
                        f"SELECT {_kRecordColumns} FROM records_old ORDER BY rowid")
            con.execute("DROP TABLE records_old")
        con.execute(f"ALTER TABLE files ADD COLUMN {_kChangesColumn}")
        con.execute(f"PRAGMA user_version = {kSchemaVersion}")

    def _destroy_impl(self):
        if self._fCon is not None:
            self._fCon.close()

    @contextlib.contextmanager
    def _Transaction(self, touched=None):
        """One transaction; `touched` lists the locations of the files it changes (the
        body may add to it), whose state is noted once it is committed: own changes are
        not external.  None: a change made while opening, before any state is noted.
        The state is read inside the transaction, which no other writer can change.  A
        file that another writer changed since the last look keeps the state last seen,
        so that the next look reports it."""
        noting = touched is not None
        self._fCon.execute("BEGIN IMMEDIATE")
        try:
            # The files' states before the change are needed only when another writer
            # has committed since the last look.
            before = (self._FileStates([loc.fUrl for loc in touched])
                      if noting and self._DataVersion() != self._fSeenVersion else None)
            yield
            if noting:
                states = self._FileStates([loc.fUrl for loc in touched])
            self._fCon.execute("COMMIT")
        except BaseException:
            # SQLite ends the transaction itself after some errors (a full disk, an
            # interrupt); a refused commit leaves it open.
            if self._fCon.in_transaction:
                self._fCon.execute("ROLLBACK")
            raise
        if not noting:
            return
        seen = self._fSeenFiles
        if before is not None:
            states = {url: state for url, state in states.items()
                      if before.get(url) == seen.get(url)}
        seen.update(states)

    # -- changes made by other connections

    @_Unreadable
    def _DataVersion(self):
        return self._fCon.execute("PRAGMA data_version").fetchone()[0]

    @_Unreadable
    def _FileStates(self, urls=None):
        """{url: what a change of the file's data changes}, of the files at `urls` (all
        when None); a file without a row has no entry."""
        if urls is None:
            rows = self._Rows(_kFileStateQuery)
        elif len(urls := set(urls)) == 1:
            # Most often a save's file alone: found by its url, not through a JSON array.
            rows = self._Rows(_kFileStateQuery + " WHERE url = ?", tuple(urls))
        else:
            rows = self._Rows(_kFileStateQuery + " WHERE url IN " + _kUrlsParameter,
                              (json.dumps(list(urls)),))
        return {r[0]: r[1:_kStateTokenData] + (_TokenDataDigest(r[_kStateTokenData]),)
                + r[_kStateTokenData + 1:] for r in rows}

    @_Unreadable
    def PumpExternalChanges(self):
        """Looks whether another connection changed the database since the last look
        (SQLite's data_version); emits "external-db-contents-changed" with the set of
        the locations whose data changed, when any did.  Returns that set."""
        version = self._DataVersion()
        if version == self._fSeenVersion:
            return set()
        self._fSeenVersion = version
        states = self._FileStates()
        changed = {location.CreateFromUrl(url) for url in states.keys() | self._fSeenFiles.keys()
                   if states.get(url) != self._fSeenFiles.get(url)}
        self._fSeenFiles = states
        if changed:
            self.emit("external-db-contents-changed", self, changed)
        return changed

    # -- files

    def _FileRow(self, loc):
        rows = self._Rows(_kFileRowQuery, (loc.fUrl,))
        return rows[0] if rows else None

    def _FileId(self, loc, made=None):
        """The id of the file's row, made when it has none (inside a transaction); the
        list `made`, when given, takes the location of a file whose row it made."""
        row = self._fCon.execute("SELECT id FROM files WHERE url = ?", (loc.fUrl,)).fetchone()
        if row is not None:
            return row[0]
        if made is not None:
            made.append(loc)
        return self._NewFileId(loc)

    def _NewFileId(self, loc):
        """The id of a new row for the file, which has none (inside a transaction)."""
        return self._fCon.execute("INSERT INTO files (url) VALUES (?)", (loc.fUrl,)).lastrowid

    def _Location(self, file_id):
        rows = self._Rows("SELECT url FROM files WHERE id = ?", (file_id,))
        return location.CreateFromUrl(rows[0][0]) if rows else None

    # -- the operations the record store calls

    @_Unreadable
    def ReadFileTokenData(self, loc, mtime):
        """The file's token table bytes, whatever the time; None when it has none."""
        row = self._FileRow(loc)
        return None if row is None else row[_kTokenData]

    @_Unreadable
    def ReadScopeNames(self, loc, scan_name, mtime):
        """(set of the scope names with rows of `scan_name`, tuple of the projects that
        saved the file or None)."""
        rows = self._Rows("SELECT id, projects FROM files WHERE url = ? AND mtime = ?",
                          (loc.fUrl, float(mtime)))
        if not rows:
            return set(), None
        file_id, projects = rows[0][0], _TextOrNone(rows[0][1])
        names = {r[0] for r in self._Rows(
            "SELECT DISTINCT for_scope FROM records WHERE file_id = ? AND scan_name IS ?",
            (file_id, scan_name))}
        return names, None if projects is None else tuple(
            kNoProjectLocation if url == _kNoProject else location.CreateFromUrl(url)
            for url in projects.split("\n"))

    @_Unreadable
    def ReadScopeDataRecords(self, loc, scan_names, scope_names, mtime):
        """The file's rows of those scan names and scope names ("*": every scope)."""
        url, when = loc.fUrl, float(mtime)
        if not scan_names or not scope_names:
            return []
        # The file's version is matched in the same statement: one round trip a read.
        scans = list(scan_names)
        query = ("SELECT " + _kRecordColumns + " FROM records "
                 "WHERE file_id = (SELECT id FROM files WHERE url = ? AND mtime = ?) AND ("
                 + " OR ".join(["scan_name IS ?"] * len(scans)) + ")")
        params = [url, when] + scans
        if "*" not in scope_names:
            names = list(scope_names)
            query += " AND for_scope IN (" + ",".join("?" * len(names)) + ")"
            params += names
        rows = []
        for (file_id, for_scope, scan, scanned_url, scanned_scope, depends, class_ibytes,
             import_ibytes, blob) in self._Rows(query, params):
            # A value that does not decode is passed on as None, which the reader takes
            # for a damaged row.
            try:
                seen, dep_mtimes, imports = self._fCodec.DeserializeDepends(
                    loc, file_id, depends, self._Location)
                depends = (seen, dep_mtimes)
            except (ValueError, TypeError, AssertionError, OverflowError):
                depends = imports = None
            try:
                scanned_loc = location.CreateFromUrl(scanned_url)
            except (ValueError, TypeError, AttributeError):
                scanned_loc = None
            rows.append((loc, for_scope, scan, scanned_loc, scanned_scope, depends,
                         class_ibytes, import_ibytes, blob, -1, imports))
        return rows

    # -- the queries of classes and imports

    def _OwnScanValues(self, locs, scan_name, column):
        """{url: the non-empty `column` values of the file's rows that scan `scan_name`
        made of each scope itself, in the order they were saved} of the files at `locs`,
        from one query."""
        query = ("SELECT files.url, records." + column + " FROM records "
                 "JOIN files ON files.id = records.file_id WHERE files.url IN "
                 + _kUrlsParameter + " AND records.scan_name IS ? AND "
                 "records.scanned_url = files.url AND records.scanned_scope = "
                 "records.for_scope ORDER BY records.rowid")
        values = {}
        for url, value in self._Rows(query, (json.dumps([loc.fUrl for loc in locs]),
                                             scan_name)):
            if value and isinstance(value, bytes):
                values.setdefault(url, []).append(value)
        return values

    @_Unreadable
    def GetAllImports(self, locs, scan_name):
        """[(loc, the file's import info bytes joined with ";")] of the files in `locs`
        that have any, in that order."""
        locs = list(locs)
        values = self._OwnScanValues(locs, scan_name, "import_ibytes")
        return [(loc, b";".join(values[loc.fUrl])) for loc in locs if loc.fUrl in values]

    @_Unreadable
    def GetAllClasses(self, locs, scan_name):
        """[(loc, class info bytes)]: one pair per class entry of the files in `locs`,
        in that order."""
        from pysource import symrec

        locs = list(locs)
        values = self._OwnScanValues(locs, scan_name, "class_ibytes")
        found = []
        for loc in locs:
            for value in values.get(loc.fUrl, ()):
                found.extend((loc, part) for part in symrec.NonNestedSplit(value, b";") if part)
        return found

    @_Unreadable
    def GetScansDone(self, mtime_by_loc):
        """{loc: (scans done, checksum)} of the files whose data is of the given time."""
        by_url = {loc.fUrl: (loc, mtime) for loc, mtime in mtime_by_loc.items()}
        found = {}
        for url, found_mtime, done, checksum in self._Rows(
                "SELECT url, mtime, scans_done, checksum FROM files WHERE url IN "
                + _kUrlsParameter, (json.dumps(list(by_url)),)):
            # A damaged index can answer a row of another URL: it counts as none.
            loc, mtime = by_url.get(url, (None, None))
            if loc is not None and found_mtime == mtime:
                # Damaged scans done count as none, so the file is scanned again.
                found[loc] = (done if isinstance(done, str) else "", checksum)
        # In the order asked.
        return {loc: found[loc] for loc in mtime_by_loc if loc in found}

    @_Unreadable
    def DeleteRecords(self, keys):
        """Deletes the rows of the (for location, for scope name, scan name, scanned
        location, scanned scope name) tuples."""
        keys = list(keys)
        by_file = {}
        for for_loc, for_scope, scan, scanned_loc, scanned_scope in keys:
            by_file.setdefault(for_loc.fUrl, []).append(
                (for_loc.fUrl, for_scope, scan, scanned_loc.fUrl, scanned_scope))
        with self._Transaction([k[0] for k in keys]):
            for url, params in by_file.items():
                if self._fCon.executemany(_kDeleteRecord, params).rowcount:
                    self._fCon.execute(_kCountChange, (url,))

    @_Unreadable
    def ClearInfoForFiles(self, locs):
        """Drops the rows, scans done, checksum and token table of each file."""
        locs = list(locs)
        with self._Transaction(locs):
            self._Clear(self._Rows("SELECT id FROM files WHERE url IN " + _kUrlsParameter,
                                   (json.dumps([loc.fUrl for loc in locs]),)))
        return True

    def _Clear(self, ids):
        """Drops the rows, scans done, checksum and token table of the files of `ids`
        (one-item tuples), inside a transaction."""
        self._fCon.executemany(_kClearFile, ids)
        self._fCon.executemany("DELETE FROM records WHERE file_id = ?", ids)

    @_Unreadable
    def SaveDataForFile(self, loc, rows, scans_done, mtime, token_data, eol_checksum=None):
        """Stores the file's rows (replacing those with the same first five fields), its
        scans done, checksum and the token tables given as (location, bytes) pairs, as
        the file's data of time `mtime`; what is stored already is not written again.
        False, storing nothing, for a time that is not a real on-disk time."""
        mtime = float(mtime)
        if not mtime > 1.0:
            return False
        con = self._fCon
        token_data = list(token_data)
        # The files the save changes: a file that its rows depend on and that has no row
        # is added when the row is made, so that the row made is not taken for another
        # writer's.
        touched = [loc] + [t for t, _ in token_data]
        with self._Transaction(touched):
            row = self._FileRow(loc)
            # Whether the file keeps its stored rows: those of another time are dropped.
            kept = row is not None and row[_kMtime] == mtime
            if row is None:
                file_id = self._NewFileId(loc)
                projects = set()
            else:
                file_id = row[_kId]
                if not kept:
                    con.execute("DELETE FROM records WHERE file_id = ?", (file_id,))
                    projects = set()
                else:
                    projects = _TextOrNone(row[_kProjects])
                    projects = set(projects.split("\n")) if projects is not None else set()
            projects.add(_kNoProject if self.fProjectLoc is None else self.fProjectLoc.fUrl)
            # The rows of a file name the same few other files over and over: each id is
            # looked up once in the save (ids never change inside its transaction), and
            # the codec reads the ids found so far from the dict itself.
            ids = {}

            def FileId(dep_loc):
                found = ids.get(dep_loc)
                if found is None:
                    found = ids[dep_loc] = self._FileId(dep_loc, touched)
                return found

            # Each row's column values are made here: a method call a row is a visible share
            # of a save.
            serialize = self._fCodec.SerializeDepends
            values = []
            for (for_loc, for_scope, scan, scanned_loc, scanned_scope, (seen, dep_mtimes),
                 class_ibytes, import_ibytes, blob, _, imports) in rows:
                if for_loc is not loc:
                    raise ValueError(f"a row of {for_loc!r} saved with the data of {loc!r}")
                values.append((file_id, for_scope, scan, scanned_loc.fUrl, scanned_scope,
                               serialize(loc, file_id, seen, dep_mtimes, imports, FileId, ids),
                               class_ibytes, import_ibytes, blob))
            # Rows the file keeps, each with the same values under its key, are not
            # written again; one that differs has them all written, as each replaces the
            # stored row of its key.
            written = bool(values) and not (kept and all(
                con.execute(_kSameRecord, v).fetchone() for v in values))
            if written:
                con.executemany("INSERT OR REPLACE INTO records (" + _kRecordColumns + ") "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", values)
            # The file's own token table is set in the same update as its other values,
            # so that its row is written once.
            own = [data for table_loc, data in token_data if table_loc.fUrl == loc.fUrl]
            con.execute(_kSaveFile, (mtime, scans_done, eol_checksum,
                                     "\n".join(sorted(projects)), bool(own),
                                     own[-1] if own else None, file_id, written))
            others = [(data, self._FileId(table_loc)) for table_loc, data in token_data
                      if table_loc.fUrl != loc.fUrl]
            if others:
                con.executemany(_kSaveTokenData, others)
            if _gSaveHook is not None:
                _gSaveHook(self, loc)
        return True

    @_Unreadable
    def DeleteProjectDataForFiles(self, locs, project_locs):
        """Forgets those projects as savers of each file's data; a file left with no
        saver loses its rows, scans done, checksum and token table."""
        gone = {_kNoProject if p is kNoProjectLocation else p.fUrl for p in project_locs}
        locs = list(locs)
        with self._Transaction(locs):
            for loc in locs:
                row = self._FileRow(loc)
                if row is None or _TextOrNone(row[_kProjects]) is None:
                    continue
                left = set(row[_kProjects].split("\n")) - gone
                if left:
                    self._fCon.execute("UPDATE files SET projects = ? WHERE id = ?",
                                       ("\n".join(sorted(left)), row[_kId]))
                else:
                    self._Clear([(row[_kId],)])
