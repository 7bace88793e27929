#!/usr/bin/env python3
"""The build-command check (tools/check_build_commands.py) against small
build.ninja files: each step that starts a program of the build without
tools/run-i386 is named, and nothing else is. The applet's wipe packer rule
as CMake wrote it before it went through the wrapper is kept as a fixture
(fixtures/direct_wipe_pack.ninja); it stopped the build on a host that runs
i386 programs only under the emulator.

    build_commands_test.py <source folder>
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
CHECKER = os.path.join(SOURCE, "tools", "check_build_commands.py")
FIXTURES = os.path.join(SOURCE, "tests", "tools", "fixtures")

# Two programs of the build (a packer and a test) and a library.
LINKS = """\
build tools/packer: CXX_EXECUTABLE_LINKER__packer_RelWithDebInfo tools/CMakeFiles/packer.dir/packer.cpp.o
  POST_BUILD = :
  PRE_LINK = :
build tests/unit_test tests/unit_test[1]_tests.cmake: CXX_EXECUTABLE_LINKER__unit_test_RelWithDebInfo tests/unit_test.cpp.o
  POST_BUILD = {discovery}
  PRE_LINK = :
build lib/libcore.so: CXX_SHARED_LIBRARY_LINKER__core_RelWithDebInfo lib/core.cpp.o
  POST_BUILD = :
  PRE_LINK = :
"""
DISCOVERY = ("cd @B@/tests && /usr/bin/cmake -D TEST_TARGET=unit_test -D TEST_EXECUTABLE=@B@/tests/unit_test "
             "-D TEST_EXECUTOR={executor} -D \"TEST_PROPERTIES=TIMEOUT;300;LABELS;tests\" "
             "-D CTEST_FILE=@B@/tests/unit_test[1]_tests.cmake -P /usr/share/cmake-3.25/Modules/GoogleTestAddTests.cmake")


def custom(command, outputs="gen/out.cpp", desc="Making out.cpp"):
    return (f"build {outputs}: CUSTOM_COMMAND tools/packer\n"
            f"  COMMAND = {command}\n  DESC = {desc}\n  restat = 1\n")


class BuildCommandCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.build = os.path.join(self.folder.name, "build")
        os.makedirs(self.build)
        self.wrapper = os.path.join(self.folder.name, "src", "tools", "run-i386")

    def tearDown(self):
        self.folder.cleanup()

    def run_check(self, text, *options):
        text = text.replace("@B@", self.build).replace("@S@", os.path.dirname(os.path.dirname(self.wrapper)))
        path = os.path.join(self.build, "build.ninja")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return subprocess.run([sys.executable, CHECKER, "--wrapper", self.wrapper, *options, path],
                              capture_output=True, text=True)

    def links(self, executor="@S@/tools/run-i386"):
        return LINKS.format(discovery=DISCOVERY.format(executor=executor))

    def test_the_direct_wipe_packer_rule_is_named_and_its_mend_passes(self):
        with open(os.path.join(FIXTURES, "direct_wipe_pack.ninja"), encoding="utf-8") as f:
            before = f.read()
        result = self.run_check(before)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("custom command for cpl/builtin_wipes.cpp cpl/wipe162.dwfx cpl/wipe165.dwfx "
                      "(Packing the applet's built-in wipes) starts "
                      f"{self.build}/cpl/wipe_pack directly", result.stderr)
        # The stills generator beside it already went through the wrapper.
        self.assertNotIn("test_stills", result.stderr)
        self.assertEqual(result.stderr.count(" directly"), 1, result.stderr)

        after = before.replace("&& @B@/cpl/wipe_pack", "&& @S@/tools/run-i386 @B@/cpl/wipe_pack")
        result = self.run_check(after)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("2 starts of one, each through", result.stdout)

    def test_commands_that_start_a_program_of_the_build_directly_fail(self):
        cases = [
            ("absolute path after cd", "cd @B@/gen && @B@/tools/packer out.cpp"),
            ("relative to the build folder", "tools/packer gen/out.cpp"),
            ("relative to the folder cd went to", "cd @B@/tools && ./packer ../gen/out.cpp"),
            ("after an environment assignment", "cd @B@ && LANG=C @B@/tools/packer gen/out.cpp"),
            ("second of a chain", "cd @B@ && /usr/bin/cmake -E make_directory gen && @B@/tools/packer gen/out.cpp"),
            ("after a semicolon", "cd @B@; @B@/tools/packer gen/out.cpp"),
            ("ninja-escaped dollar in the command", "cd @B@ && A=$$HOME @B@/tests/unit_test --list"),
        ]
        for name, command in cases:
            with self.subTest(name):
                result = self.run_check(self.links() + custom(command))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("custom command for gen/out.cpp (Making out.cpp) starts", result.stderr)
                self.assertRegex(result.stderr, r"/(packer|unit_test) directly")

    def test_commands_that_leave_programs_of_the_build_to_the_wrapper_or_do_not_start_them_pass(self):
        cases = [
            ("through the wrapper", "cd @B@/gen && @S@/tools/run-i386 @B@/tools/packer out.cpp"),
            ("a host tool given the program as data", "cd @B@ && /usr/bin/cmake -E copy @B@/tools/packer gen/out.cpp"),
            ("a library is not started", "cd @B@ && /usr/bin/nm @B@/lib/libcore.so > gen/out.cpp"),
            ("a bare name is a host program", "cd @B@ && packer gen/out.cpp"),
            ("an output of the same name elsewhere", "cd @B@/gen && @B@/gen/packer out.cpp"),
        ]
        for name, command in cases:
            with self.subTest(name):
                result = self.run_check(self.links() + custom(command))
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_test_discovery_must_run_the_test_through_the_wrapper(self):
        for executor, passes in [("@S@/tools/run-i386", True), ("", False), ("/usr/bin/env", False)]:
            with self.subTest(executor=executor):
                result = self.run_check(self.links(executor))
                self.assertEqual(result.returncode == 0, passes, result.stderr)
                if not passes:
                    self.assertIn(f"post-build step of tests/unit_test tests/unit_test[1]_tests.cmake "
                                  f"has CMake run {self.build}/tests/unit_test with TEST_EXECUTOR=", result.stderr)

    def test_pre_link_and_post_build_steps_are_read(self):
        text = self.links().replace("  PRE_LINK = :\nbuild tests", "  PRE_LINK = cd @B@ && @B@/tools/packer x\nbuild tests", 1)
        result = self.run_check(text)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"pre-link step of tools/packer starts {self.build}/tools/packer directly", result.stderr)

    def test_outputs_lists_what_a_forced_emulator_must_make_again(self):
        text = (self.links()
                + custom("cd @B@ && @S@/tools/run-i386 @B@/tools/packer gen", outputs="gen/a.cpp gen/b.bin | gen/extra.txt")
                + custom("cd @B@ && /usr/bin/cmake -E touch gen/c.txt", outputs="gen/c.txt"))
        result = self.run_check(text, "--outputs")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["gen/a.cpp", "gen/b.bin"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
