#!/usr/bin/env python3
"""Tests of family_status.py on small engine trees it writes."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import family_status  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, "engine", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


class FamilyStatus(unittest.TestCase):
    def test_failed_computations_answering_the_loading_status_are_found(self):
        root = tree({"fam/run.cpp": """
transcribe_status a(S * s) {
    if (lm_compute(s->sched, 1, g) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (const int cs = lm_compute(s->sched, 1, g); cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "a: compute failed (%d)", cs);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!ggml_backend_sched_alloc_graph(s->sched, g)) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
}
transcribe_status b(S * s) {
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g);
    if (cs == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
    return TRANSCRIBE_ERR_GGUF_LOAD;
}
"""})
        lines = [p.split(":")[1] for p in family_status.check(root)]
        self.assertEqual(lines, ["3", "6", "9", "16"])

    def test_a_status_variable_tested_by_the_condition_is_followed(self):
        root = tree({"fam/run.cpp": """
transcribe_status a(S * s) {
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        engine_log(LOG_ERROR, "fam run: graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_status st;
    st = lm_compute(s->sched, 1, g);
    if (st != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    return TRANSCRIBE_OK;
}
""", "fam/other.cpp": """
transcribe_status b(S * s) {
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    return compute_stage(cs);
}
transcribe_status c(S * s) {
    const int32_t T = m->frontend->compute(x, n, f);
    if (T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    bool ok = upload_queries(s, g);
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (cs == 0) return TRANSCRIBE_ERR_GGUF_LOAD;
    ok = cs == GGML_STATUS_SUCCESS;
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    return TRANSCRIBE_OK;
}
"""})
        self.assertEqual([":".join(p.split(":")[:2]) for p in family_status.check(root)],
                         ["engine/fam/run.cpp:6", "engine/fam/run.cpp:10"])

    def test_loaders_other_failures_and_compute_stage_pass(self):
        root = tree({
            "fam/load.cpp": "if (lm_compute(s, 1, g) != 0) return TRANSCRIBE_ERR_GGUF_LOAD;\n",
            "fam/run.cpp": """
    if (m->frontend->compute(x, n, f, a, b, 0) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (tok < 0) return TRANSCRIBE_ERR_GGUF_LOAD;  // lm_compute( in a comment
    engine_log(LOG_ERROR, "lm_compute( in a string");
    if (n_mels != 80) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (const int cs = lm_compute(s->sched, 1, g); cs != GGML_STATUS_SUCCESS) return compute_stage(cs);
""",
            "include/x.hpp": "if (lm_compute(s, 1, g)) return TRANSCRIBE_ERR_GGUF_LOAD;\n",
        })
        self.assertEqual(family_status.check(root), [])


if __name__ == "__main__":
    unittest.main()
