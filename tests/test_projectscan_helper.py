"""The project scan of `make demo HELPER=1`: the folder's whole-file scans go through
the scan coordinator to the analysis helper process, and the run reads back what the
child saved, counting what a run scanning in one process counts."""
import io
import re

from test_projectscan import FILES, RAW, check_db, folder, run  # noqa: F401
import projectscan


def test_helper_run_reads_back_what_a_local_run_scans(folder, tmp_path):
    paths = {str(folder / n) for n in list(FILES) + list(RAW)}
    local = run(folder, tmp_path / "local.db")
    db = tmp_path / "helper.db"
    out = io.StringIO()
    helped = projectscan.Run(str(folder), str(db), out, helper=True)
    # The folder's files and the basic modules the coordinator queues first.
    handed = re.search(r"helper process: (\d+) files handed over", out.getvalue())
    assert handed and int(handed.group(1)) >= len(paths)
    assert helped["scanned"] == 0 and helped["read"] == len(paths)
    assert helped["incomplete"] == 0
    assert helped["scopes"] == local["scopes"]
    assert {p: v[0] for p, v in helped["per_file"].items()} == {
        p: v[0] for p, v in local["per_file"].items()}
    assert check_db(db, folder) >= paths
