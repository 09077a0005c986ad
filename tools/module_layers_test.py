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


if __name__ == "__main__":
    unittest.main()
