"""Shows the text and byte buffer modules, the logical-line model, the scope facts
records and their stored form, and the scope facts cache at work on a Python source
file."""
import os
import sys

from pysource import factcodec, octetbuf, scoperec, stmtline, symrec, textkit, treeprobe
from zirkbase import location


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    text = textkit.AsStr(data)
    print(f"{path}: {textkit.Utf8Len(text)} bytes, {textkit.CharLen(data)} characters, "
          f"{text.count(chr(10))} lines")

    # Byte offsets of every non-ASCII character, converted to character offsets and back.
    print("\nnon-ASCII characters (byte offset -> character offset -> byte offset):")
    pos, shown = 0, 0
    while pos < len(data) and shown < 8:
        if data[pos] >= 0x80:
            char_pos = textkit.CharOffsetForUtf8Offset(data, pos)
            back = textkit.Utf8Len(text, 0, char_pos)
            ch = textkit.Ucs4CharAtUtf8Pos(data, pos, len(data))
            # An invalid byte reads as U+FFFD, whose own encoding is longer.
            note = "" if back == pos else "  (not valid UTF-8)"
            print(f"  {ch!r:6} byte {pos:4} -> char {char_pos:4} -> byte {back:4}{note}")
            shown += 1
        pos = textkit.AdjustUtf8Pos(data, pos, 1, len(data))

    # Line and column tracking over the text: up to its first non-ASCII character, or
    # over all of it.
    where = textkit.TextPosInfo()
    first = next((i for i, ch in enumerate(text) if ord(ch) >= 0x80), None)
    where.Advance(text if first is None else text[:first])
    if first is None:
        print(f"\nthe text ends at {where}")
    else:
        print(f"\n{text[first:first + 4]!r} starts at {where}")

    # Round trip through the encoded byte format.
    words = sorted({w for w in text.replace("(", " ").replace(")", " ").split() if w.isidentifier()})
    buf = octetbuf.ObtainWritableOctetBuf()
    tokens = [textkit.AsUtf8(w) for w in words]
    buf.WriteEncodedInt(len(tokens))
    for t in tokens:
        buf.WriteEncodedInt(len(t))
        buf.WriteBytes(t)
    for n in (0, 127, 128, 4095, 100000, 2 ** 40):
        buf.WriteEncodedInt(n)
    for i in range(len(tokens)):
        buf.WriteEncodedInt(2 * i + 1)
    encoded = buf.ToBytes()
    octetbuf.ReleaseWritableOctetBuf(buf)

    reader = octetbuf.CEncodedOctetBufReader()
    reader.InitWithBytes(encoded)
    numbers = [reader.ReadInt() for _ in range(6)]
    values = [reader.ReadTokenizedBytes() for _ in range(len(tokens))]
    assert values == tokens and numbers == [0, 127, 128, 4095, 100000, 2 ** 40]
    print(f"\nencoded {len(words)} identifiers and 6 integers into {len(encoded)} bytes; "
          f"read back {numbers} and {[textkit.AsStr(v) for v in values[:5]]}...")
    print("encoded integers:", " ".join(f"{n}={octetbuf_hex(n)}" for n in (5, 128, 300, 100000)))

    # The file as logical lines, numbered from 1, each with its kind and the expression
    # lines of its f-string fields and type hints.
    print("\nlogical lines (first line + line count, kind, tokens):")
    for line in stmtline.LogicalsForText(text, 1):
        print(f"  {line.fFirstLine:3}+{line.fLineCount} {line.fType:22} {brief(line.fToks)}")
        for exp in line.GetExpLogicals():
            print(f"        {exp.fType:22} {brief(exp.fToks)}")

    # The facts of each logical line, as the analyzer's two walkers record them: the
    # type equivalents, then the argument type equivalents of a def line.
    print("\nfacts of the logical lines (name, info):")
    analyzer = treeprobe.CPGenAnalyzerImpl(sys.version_info[:3])
    first_in_def = False
    module_lines = []
    for line in stmtline.LogicalsForText(text, 1):
        err = analyzer.AnalyzeSingleLogical(line, False, first_in_def)
        first_in_def = line.fType == stmtline.kFunctionDef
        if err is not None:
            print(f"  {line.fFirstLine:3} {err.msg}")
        for label, pairs in (("", line.fTypeEquivs), ("args", line.fArgTypeEquivs)):
            if pairs:
                shown = ", ".join(f"{textkit.AsStr(n)} {textkit.AsStr(i)}" for n, i in pairs)
                print(f"  {line.fFirstLine:3} {label:4} {shown}")
        if line.fIndentLevel == 0 and line.fTypeEquivs:
            module_lines.append(line)

    # The module-level facts, one record per logical line, merged as the facts cache
    # merges the records of one scope.
    top = symrec.GlobalScope(location.CreateFromPath(path))
    records = []
    for line in module_lines:
        rec = scoperec.CScopeRec(scoperec.CScopeRecKey(top, f":line{line.fFirstLine}", top), b"",
                                 os.path.getmtime(path), False)
        for name, info in line.fTypeEquivs:
            rec.type_equivs[textkit.AsStr(name)] = symrec.JoinInfoBytes(
                rec.type_equivs.get(textkit.AsStr(name), b""), info)
        rec.FinishedBuilding()
        records.append(rec)
    if records:
        merged = scoperec.MergeScopeRecSeq(records[0].Copy(keep_key=False), records[1:], [])
        print(f"\nmodule-level facts, merged from {len(merged.merged_keys)} records:")
        print(f"  {merged!r}")
        for name, info in merged.type_equivs.items():
            print(f"  {name:10} {textkit.AsStr(info)}")

        # The merged record's fine blob against the file's token table, and back.
        codec = factcodec.CScopeRecSerializer()
        tokens = factcodec.CPerFileTokens()
        blob = codec.WriteScopeRec(merged, tokens)
        table = codec.EncodeTokenTable(tokens)
        print(f"\nfine blob, {len(blob)} bytes, {len(tokens.fTokens)} file tokens "
              f"(token table {len(table)} bytes):")
        print(f"  {blob[:48].hex(' ').upper()}{' ...' if len(blob) > 48 else ''}")
        back = codec.ReadScopeRec(merged.key, merged.disk_mtime, False, blob,
                                  codec.DecodeTokenTable(table))
        same = back.type_equivs == merged.type_equivs and back.scope_ibytes == merged.scope_ibytes
        print(f"  read back through the stored table: {len(back.type_equivs)} names, "
              f"{'equal' if same else 'DIFFERENT'}")


def show_scopes(path):
    """The sample's scopes with their body lines, then the change sets of a scripted
    edit made through the tests' edit model."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from scopenames import Buffer
    from pysource import regionbodycache

    with open(path, encoding="utf-8", errors="replace") as f:
        buf = Buffer(f.read())
    cache = regionbodycache.CRegionBodyCache(buf.lines)
    print("\nscopes (full name: rows, from 0, of the body lines without comments):")
    scopes = [""] + [regionbodycache.GetFullNameForScopeDef(l) for l in buf.lines
                     if stmtline.IsScopeStartLogical(l)]
    for name in scopes:
        rows = [l.fFirstLine for l in cache.GetBodyOfScope(name)]
        print(f"  {name or '<module>':24} {rows}")
    cache.destroy()
    first_def = next((l.fFirstLine for l in buf.lines if stmtline.IsScopeStartLogical(l)), 0)
    for label, edit in [("insert a def before the first one", (first_def, 0, ["def café(): pass\n"])),
                        ("delete it again", (first_def, 1, []))]:
        contents, classes, functions = buf.replace(*edit)
        print(f"\nedit: {label}")
        print(f"  contents changed:  {sorted(contents)}")
        print(f"  classes changed:   {sorted(classes)}")
        print(f"  functions changed: {sorted(functions)}")
    buf.close()


def show_facts_cache(path):
    """The sample's scopes stored in a scope facts cache over a fresh analysis database,
    written in idle slices; then the copy of the file is touched on disk and the cache
    asks for its rescans."""
    import shutil
    import sqlite3
    import symtable
    import tempfile

    from pysource import analysisdb, manager
    from zirkbase import timeout

    def scopes(table, prefix=""):
        yield prefix, sorted(table.get_identifiers())
        seen = {}
        for child in table.get_children():
            if child.get_type() not in ("class", "function"):
                continue
            index = seen.get(child.get_name(), 0)
            seen[child.get_name()] = index + 1
            own = f"{child.get_name()}|{index}|"
            yield from scopes(child, f"{prefix}.{own}" if prefix else own)

    with tempfile.TemporaryDirectory() as folder:
        copy = shutil.copy(path, os.path.join(folder, os.path.basename(path)))
        loc = location.CreateFromPath(copy)
        db = analysisdb.CAnalysisDb(os.path.join(folder, "analysis.db"))
        mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory())
        mgr.fAnalysisDb = db
        cache = scoperec.CInfoCacheImpl(mgr, None, 150)
        cache.SetScanNames([":primary", ":derived"], [":primary"])
        mgr.fInfoCache = cache
        asked = []
        cache.connect("needs-scan-added", lambda c, pairs, priority: asked.append((pairs, priority)))
        mtime = cache.GetDiskMTime(loc)
        try:
            with open(copy, encoding="utf-8") as f:
                table = symtable.symtable(f.read(), copy, "exec")
        except (SyntaxError, UnicodeDecodeError, ValueError) as exc:
            print(f"\nfacts cache: not shown, the interpreter cannot read the file ({exc})")
            table = None
        if table is None:
            cache.destroy()
            db.destroy()
            manager.DestroyAnalysisMgr()
            timeout.Reset()
            return
        stored = 0
        for name, names in scopes(table):
            scope = symrec.Scope(loc, name)
            rec = scoperec.CScopeRec(scoperec.CScopeRecKey(scope, ":primary", scope), b"",
                                     mtime, False)
            rec.type_equivs = {n: b"" for n in names}
            stored += cache.AddScopeRec(rec) == scoperec.kAddChanged
        slices = 0
        while timeout.PendingIdle() or timeout.PendingTimeouts():
            if not timeout.RunIdleTurn():
                timeout.AdvanceClock(500)
            slices += 1
        con = sqlite3.connect(os.path.join(folder, "analysis.db"))
        rows = con.execute("SELECT count(*) FROM records").fetchone()[0]
        con.close()
        print(f"\nfacts cache: {stored} records stored, written in {slices} main-loop turns; "
              f"the database holds {rows} rows")
        os.utime(copy, (mtime + 60, mtime + 60))
        mgr.fAnalysisFactory.fSavableMgr.CheckWatchedFiles()
        print("touched the file on disk; rescans asked for:")
        for pairs, priority in asked:
            for scope, scan in sorted(pairs, key=repr):
                print(f"  {scan:10} {scope.name!r:8} of {os.path.basename(scope.loc.fUrl)}, "
                      f"priority {priority}")
        cache.destroy()
        db.destroy()
        manager.DestroyAnalysisMgr()
        timeout.Reset()


def brief(toks, width=48):
    text = " ".join(t.rstrip("\r\n") for t in toks)
    return text if len(text) <= width else text[:width - 3] + "..."


def octetbuf_hex(n):
    buf = octetbuf.ObtainWritableOctetBuf()
    buf.WriteEncodedInt(n)
    out = buf.ToBytes().hex(" ").upper()
    octetbuf.ReleaseWritableOctetBuf(buf)
    return f"[{out}]"


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else __file__)
    show_scopes(sys.argv[1] if len(sys.argv) > 1 else __file__)
    show_facts_cache(sys.argv[1] if len(sys.argv) > 1 else __file__)
