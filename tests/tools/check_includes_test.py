#!/usr/bin/env python3
"""The include check catches each kind of fault planted in a copy of the tree,
and passes on the tree as it is."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "deps"))
import check_includes  # noqa: E402

COPIED = ("src", "include", "system", "platform", "apps", "docs/architecture.md")


def run(root, *extra):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = check_includes.main(["--source-dir", root, *extra])
    return rc, out.getvalue()


class IncludeCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="jyb-deps-")
        for part in COPIED:
            src, dst = os.path.join(ROOT, part), os.path.join(self.tmp, part)
            if os.path.isdir(src):
                shutil.copytree(src, dst, ignore=shutil.ignore_patterns(".*", "build*"))
            else:
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy(src, dst)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit(self, rel, old, new):
        path = os.path.join(self.tmp, rel)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text, f"{rel} changed: the planted fault needs a new anchor")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))

    def test_tree_as_it_is_passes_and_prints_the_graph(self):
        rc, out = run(self.tmp)
        self.assertEqual(rc, 0, out)
        self.assertIn("| core | (nothing) |", out)
        self.assertIn("**routing <-> serial**", out)
        self.assertIn("**routing <-> storage**", out)

    def test_planted_faults_fail_with_file_and_line(self):
        log_inc = '#include "core/log.h"\n'
        cases = [
            # (what, file, anchor, replacement, expected message)
            ("core reaching storage", "src/core/log.cpp", log_inc, log_inc + '#include "storage/db.h"\n',
             'src/core/log.cpp:2: includes "storage/db.h", but module core does not depend on storage'),
            ("the same through a relative path", "src/core/log.cpp", log_inc,
             log_inc + '#include "../storage/db.h"\n', "but module core does not depend on storage"),
            ("another folder's internal header", "src/cloud/session.cpp", '#include "cloud/session.h"\n',
             '#include "cloud/session.h"\n#include "connection/internal/ntp.h"\n',
             '"connection/internal/ntp.h", an internal header of connection'),
            ("a program including src/", "apps/jyb-module/sample_app.cpp", '#include "jyb/jyb.h"\n',
             '#include "jyb/jyb.h"\n#include "storage/db.h"\n',
             'apps/jyb-module/sample_app.cpp:7: includes "storage/db.h" from src/: a program'),
            ("a system module including src/", "system/logger.cpp", '#include "logger.h"\n',
             '#include "logger.h"\n#include "core/log.h"\n', "from src/: a system module"),
            ("a declared dependency no include uses", "src/text/CMakeLists.txt", "DEPENDS core",
             "DEPENDS core crypto", "depends on crypto but includes none of its headers"),
            ("a dependency on no module", "src/text/CMakeLists.txt", "DEPENDS core", "DEPENDS core radio",
             "depends on radio, which is no module"),
            ("a source in no module", "src/text/CMakeLists.txt", "num_text.cpp", "",
             "src/text/num_text.cpp: in no module's SOURCES"),
            ("a stale graph", "docs/architecture.md", "| core | (nothing) |", "| core | text |",
             "docs/architecture.md is out of date"),
        ]
        for what, rel, old, new, expected in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.edit(rel, old, new)
                rc, out = run(self.tmp, "--quiet")
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_write_mends_a_stale_graph(self):
        self.edit("docs/architecture.md", "| core | (nothing) |", "| core | text |")
        self.assertEqual(run(self.tmp, "--write", "--quiet")[0], 0)
        rc, out = run(self.tmp, "--quiet")
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
