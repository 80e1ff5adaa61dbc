#!/usr/bin/env python3
"""The budget check of bench/run: which verdict each row gets, and that only a count over its budget
fails. Run: python3 bench/budgets_test.py"""

import importlib.machinery
import importlib.util
import sys
import tempfile
import types
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # no cache of bench/run beside it
_loader = importlib.machinery.SourceFileLoader("bench_run", str(HERE / "run"))
_spec = importlib.util.spec_from_loader("bench_run", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)

ROWS = """# input  files  fs  layout  figure  budget  today
small   600  loop  same   commits   19    18
small   600  loop  same   syscalls  7.57  7.46
small 10000  loop  same   commits   21    20
"""


def result(commits=18, syscalls=4478, ok=True, fs="loop", layout="same"):
    return dict(name="small", files=600, fs=fs, layout=layout, program_ok=ok, problem="" if ok else "exit code 1",
                fs_label="ext4 without a journal", counts={bench.PROGRAM: dict(commits=commits, syscalls=syscalls)})


class BudgetCheck(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        bench.BUDGETS = Path(folder.name) / "budgets"
        bench.BUDGETS.write_text(ROWS)
        bench.REPO = Path(folder.name)
        bench.ARGS = types.SimpleNamespace(counter="perf", counter_why=None)

    def check(self, results, fs_reasons=None):
        """The verdicts of the quick run's rows (600 files), and the failure messages."""
        lines, over = bench.check_budgets(bench.read_budgets(), results, {"small": 600}, fs_reasons or {})
        rows = [line for line in lines if line.startswith("| small")]
        return [row.split(" | ")[-1].rstrip(" |") for row in rows], over

    def test_verdicts(self):
        no_loop = {"loop": "no journaled ext4 image here: no /dev/loop-control"}
        cases = [
            # name, results, reasons per file system, counter, verdicts of (commits, syscalls), failures
            ("within", [result()], None, "perf", ["within", "within"], 0),
            ("at the budget", [result(commits=19, syscalls=round(7.57 * 600))], None, "perf", ["within", "within"], 0),
            ("one commit over", [result(commits=20)], None, "perf", ["OVER BUDGET", "within"], 1),
            ("a call a file more", [result(syscalls=4478 + 600)], None, "perf", ["within", "OVER BUDGET"], 1),
            ("no image", [], no_loop, "perf", ["SKIPPED: " + no_loop["loop"]] * 2, 0),
            ("no journal", [result(commits=None)], None, "perf",
             ["SKIPPED: file system loop has no journal (ext4 without a journal)", "within"], 0),
            ("no counter", [result(syscalls=None)], None, None, ["within", "SKIPPED: perf refused; strace too"], 0),
            ("not asked for", [], None, "perf", ["not run (not among --fs or --layouts)"] * 2, 0),
            ("program failed", [result(ok=False)], None, "perf",
             ["not measured: the program failed its checks (exit code 1)"] * 2, 0),
        ]
        for name, results, reasons, counter, verdicts, failures in cases:
            with self.subTest(name):
                bench.ARGS.counter = counter
                bench.ARGS.counter_why = "perf refused; strace too"
                got, over = self.check(results, reasons)
                self.assertEqual(got, verdicts)
                self.assertEqual(len(over), failures)

    def test_failure_names_figure_budget_and_value(self):
        _, over = self.check([result(syscalls=5100)])
        self.assertEqual(over, ["system calls a file of apply-update on small (600 files, loop, same): budget 7.57, measured 8.500"])

    def test_rows_of_other_sizes_are_left_out(self):
        lines, _ = bench.check_budgets(bench.read_budgets(), [result()], {"small": 600}, {})
        self.assertFalse(any("10000" in line for line in lines))

    def test_malformed_row_stops_the_run(self):
        bench.BUDGETS.write_text("small 600 loop same commitz 19 18\n")
        with self.assertRaises(SystemExit):
            bench.read_budgets()


if __name__ == "__main__":
    unittest.main()
