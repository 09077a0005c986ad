#!/usr/bin/env python3
"""Tests of web_layers.py on small trees it writes."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_layers  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, "web", "src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


class WebLayers(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        root = tree({
            "a/x.ts": "export const x = 1;\nexport const path = '../b/y';\n",
            "b/y.ts": "import { x } from '../a/x';\nimport '../a/x.css';\nexport * from '../a';\n",
            "a/index.ts": "export type { X } from './x';\n",
            "b/lazy.tsx": "const Page = lazy(() => import('../a/x'));\n",
            "c/z.tsx": "import {\n  y,\n  type Y,\n} from '../b/y';\nimport data from '../../../src/data.json';\nimport React from 'react';\n",
            "c/z.test.ts": "import { w } from '../d/w';\n",
            "d/w.ts": "",
            "main.tsx": "import { z } from './c/z';\n",
        })
        edges, problems = web_layers.check(root, ["a", "b", "c", "d"])
        self.assertEqual(problems, [])
        self.assertEqual(sorted(edges), [("(entry)", "c"), ("b", "a"), ("c", "b")])

    def test_faults_are_each_reported(self):
        root = tree({
            "a/x.ts": "import type { Y } from '../b/y';\n",
            "b/y.ts": "export { x } from '../a/x';\n",
            "b/p.ts": "import { q } from './q';\n",
            "b/q.ts": "\n\nimport type { P } from './p';\n",
            "c/z.ts": "const m = await import('../e/m');\n",
            "e/m.ts": "",
        })
        _, problems = web_layers.check(root, ["a", "b", "c", "d"])
        text = "\n".join(problems)
        self.assertIn("upward import a -> b (web/src/a/x.ts:1)", text)
        self.assertIn("import cycle among web/src/a/x.ts, web/src/b/y.ts", text)
        self.assertIn("import cycle among web/src/b/p.ts, web/src/b/q.ts", text)
        self.assertIn("import of undeclared e from c (web/src/c/z.ts:1)", text)
        self.assertIn("web/src/e is not declared as a layer", text)
        self.assertIn("web/src/d is declared as a layer but does not exist", text)
        self.assertEqual(len(problems), 6)


if __name__ == "__main__":
    unittest.main()
