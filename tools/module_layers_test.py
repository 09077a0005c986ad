#!/usr/bin/env python3
"""Tests of module_layers.py on small trees it writes."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import module_layers  # noqa: E402


def tree(cmake, files):
    root = tempfile.mkdtemp()
    os.makedirs(os.path.join(root, "src"))
    with open(os.path.join(root, "src", "CMakeLists.txt"), "w") as f:
        f.write(cmake)
    for path, text in files.items():
        full = os.path.join(root, "src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


class ModuleLayers(unittest.TestCase):
    def test_a_clean_tree_passes_and_uses_reach_through(self):
        root = tree("orvi_module(a)\norvi_module(b DEPS a PRIVATE X)\norvi_module(c DEPS b)\n",
                    {"a/a.hpp": "", "b/b.hpp": '#include "a/a.hpp"\n', "c/c.cpp": '#include "a/a.hpp"\n#include "b/b.hpp"\n'})
        order, edges, problems = module_layers.check(root)
        self.assertEqual(order, ["a", "b", "c"])
        self.assertEqual(problems, [])
        self.assertEqual(len(edges), 3)

    def test_faults_are_each_reported(self):
        root = tree("orvi_module(a)\norvi_module(b DEPS a)\norvi_module(d DEPS e)\n",
                    {"a/a.cpp": '#include "b/b.hpp"\n', "b/b.hpp": '#include "a/a.hpp"\n', "a/a.hpp": "",
                     "c/c.hpp": "", "d/d.hpp": '  #  include "b/b.hpp"\n'})
        _, _, problems = module_layers.check(root)
        text = "\n".join(problems)
        self.assertIn("upward include a -> b (src/a/a.cpp:1)", text)
        self.assertIn("cycle: a->b", text)
        self.assertIn("src/c is not declared as a module", text)
        self.assertIn("d uses e, which is not declared below it", text)
        self.assertIn("undeclared include d -> b (src/d/d.hpp:1)", text)

    def test_only_the_owner_includes_its_detail_headers(self):
        cmake = "orvi_module(a)\norvi_module(b DEPS a)\n"
        base = {"a/a.hpp": "", "a/detail/inner.hpp": "", "a/sub/detail/deep.hpp": "", "a/detail.hpp": ""}
        cases = [
            # (file, its text, the problem expected or None)
            ("b/b.cpp", '#include "a/a.hpp"\n#include "a/detail/inner.hpp"\n',
             "private include src/b/b.cpp:2: b includes a/detail/inner.hpp, a detail/ header private to a"),
            ("b/x/y.hpp", '#include "a/sub/detail/deep.hpp"\n',
             "private include src/b/x/y.hpp:1: b includes a/sub/detail/deep.hpp, a detail/ header private to a"),
            ("a/sub/s.cpp", '#include "a/detail/inner.hpp"\n#include "a/sub/detail/deep.hpp"\n', None),
            ("b/b.cpp", '#include "a/detail.hpp"\n', None),
            ("../tests/a/a_test.cpp", '#include "a/detail/inner.hpp"\n', None),
            ("../bench/bench_a.cpp", '#include "a/sub/detail/deep.hpp"\n', None),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                _, _, problems = module_layers.check(tree(cmake, {**base, path: text}))
                self.assertEqual(problems, [expected] if expected else [])

    def test_a_detail_include_that_skips_a_layer_is_reported_twice(self):
        root = tree("orvi_module(a)\norvi_module(b)\n",
                    {"a/detail/inner.hpp": "", "b/b.cpp": '#include "a/detail/inner.hpp"\n'})
        _, _, problems = module_layers.check(root)
        self.assertEqual(problems, [
            "undeclared include b -> a (src/b/b.cpp:1)",
            "private include src/b/b.cpp:1: b includes a/detail/inner.hpp, a detail/ header private to a"])


if __name__ == "__main__":
    unittest.main()
