// What a harness over a scanned folder includes: the embedded interpreter, and the
// tests folder that the build names, whose helpers (tests/scannedfolder.py and the
// tests' other modules) the harness's checks import.
#pragma once

#include "pyembed.h"

#ifndef ZK_FUZZ_TESTS_DIR
#error "ZK_FUZZ_TESTS_DIR must name the tests folder with the scanned-folder helpers"
#endif
