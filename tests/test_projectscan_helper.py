"""The project scan of `make demo HELPER=1`: the folder's whole-file scans go through
the scan coordinator to the analysis helper process, and the run reads back what the
child saved, counting what a run scanning in one process counts."""
import io

from test_projectscan import FILES, RAW, check_db, folder, run  # noqa: F401
import projectscan


def test_helper_run_reads_back_what_a_local_run_scans(folder, tmp_path):
    paths = {str(folder / n) for n in list(FILES) + list(RAW)}
    local = run(folder, tmp_path / "local.db")
    db = tmp_path / "helper.db"
    out = io.StringIO()
    helped = projectscan.Run(str(folder), str(db), out, helper=True)
    assert "helper process: %d files handed over\n" % len(paths) in out.getvalue()
    assert helped["scanned"] == 0 and helped["read"] == len(paths)
    assert helped["incomplete"] == 0
    assert helped["scopes"] == local["scopes"]
    assert {p: v[0] for p, v in helped["per_file"].items()} == {
        p: v[0] for p, v in local["per_file"].items()}
    assert check_db(db, folder) >= paths
