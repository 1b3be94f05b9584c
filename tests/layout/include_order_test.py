#!/usr/bin/env python3
"""The include-order check on small made-up trees: what it lets through, and
that what points up is named by file and line."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_order  # noqa: E402

README = """# A project

## Layout

Floors, ground first.

1. `base/`
2. `src/core/`, `src/json/`
3. `app/shell/`
4. `app/shell/gtk/`
5. `tests/support/`
6. `tests/*/`

- `app/shell/`: a later paragraph; `app/never/` here is not a floor.

## Next
"""


class IncludeOrder(unittest.TestCase):
    def run_check(self, files, readme=README):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as out:
                out.write(readme)
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed):
                status = include_order.check(root)
            return status, printed.getvalue().splitlines()

    def test_includes_that_point_down_or_stay_in_their_folder_pass(self):
        status, lines = self.run_check({
            "base/result.h": "#pragma once\n",
            "src/core/a.h": '#include "base/result.h"\n#include "src/core/b.h"\n',
            "src/core/b.h": "#include <vector>\n#include \"vector\"\n",
            "app/shell/host.h": '#include "src/json/value.h"\n',
            "app/shell/gtk/window.cpp": '#include "app/shell/host.h"\n#include "src/core/a.h"\n',
            "tests/support/temp.h": '#include "app/shell/gtk/window.h"\n',
            "tests/shell/host_test.cpp": '#include "tests/support/temp.h"\n#include "tests/shell/fixture.h"\n',
            "tests/shell/deeper/more_test.cpp": '#include "tests/shell/fixture.h"\n',
        })
        self.assertEqual((status, lines), (0, []))

    def test_each_include_that_points_up_or_sideways_is_named_by_file_and_line(self):
        cases = [
            ("base/result.h", '#include "src/core/a.h"\n', "base/result.h:1: includes src/core/a.h"),
            ("src/core/a.h", '// first\n#include "src/json/value.h"\n', "src/core/a.h:2: includes src/json/value.h"),
            ("app/shell/host.h", '#include "app/shell/gtk/window.h"\n', "app/shell/host.h:1: includes app/shell/gtk/window.h"),
            ("tests/support/temp.h", '#include "tests/shell/fixture.h"\n', "tests/support/temp.h:1: includes tests/shell/fixture.h"),
            ("tests/page/page_test.cpp", '#include "tests/jobs/fixture.h"\n', "tests/page/page_test.cpp:1: includes tests/jobs/fixture.h"),
            ("src/json/value.h", '  #  include "app/never/x.h"\n', "src/json/value.h:1: includes app/never/x.h, in a folder that is on no floor"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                status, lines = self.run_check({path: text})
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(expected), lines[0])

    def test_a_file_in_a_folder_on_no_floor_fails(self):
        status, lines = self.run_check({"app/storage/mounts.cpp": "int x;\n"})
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["app/storage/mounts.cpp:1: lies in a folder that is on no floor of the README's Layout list"])

    def test_a_readme_without_floors_is_refused(self):
        status, lines = self.run_check({"base/result.h": ""}, readme="# A project\n\n## Layout\n\nProse only.\n")
        self.assertEqual(status, 2)
        self.assertEqual(len(lines), 1)


if __name__ == "__main__":
    unittest.main()
