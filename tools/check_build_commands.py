#!/usr/bin/env python3
"""Every program this build makes is i386 code, and a host whose kernel
refuses 32-bit programs can only run it through tools/run-i386 (which puts
the emulator in front when ./zar chose one). A build-time command that
starts such a program directly works wherever the kernel runs it and stops
the build with "Exec format error" everywhere else, so this reads the
generated build.ninja and names every build step that does.

    check_build_commands.py --wrapper tools/run-i386 build/build.ninja
        exits 1 naming each offending step, else 0 with a one-line count.
    check_build_commands.py --wrapper ... --outputs build/build.ninja
        lists the outputs of the custom commands that start a program of
        the build through the wrapper (one a line, relative to the build
        folder), so a run can make them again under a forced emulator.

Build-time commands are the custom commands (add_custom_command and
add_custom_target) and the pre-link and post-build steps of the link
statements; test discovery starts the test program from a CMake script,
named by TEST_EXECUTABLE, so its TEST_EXECUTOR must be the wrapper.
"""

import argparse
import os
import shlex
import sys

# Link rules whose outputs are programs of the build (CMake's Ninja
# generator names them <LANG>_EXECUTABLE_LINKER__<target>[_<config>]).
EXECUTABLE_RULE_MARK = "_EXECUTABLE_LINKER__"
STEP_VARIABLES = ("COMMAND", "PRE_LINK", "POST_BUILD")
SHELL_SEPARATORS = {"&&", "||", ";", "|", "&", "(", ")"}


class Statement:
    def __init__(self, outputs, rule, line):
        self.outputs = outputs
        self.rule = rule
        self.line = line
        self.variables = {}


def split_ninja_paths(text):
    """Paths of a build line, with ninja's escapes ($ , $:, $$) undone."""
    paths, current, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c == "$" and i + 1 < len(text):
            current.append(text[i + 1])
            i += 2
            continue
        if c == " ":
            if current:
                paths.append("".join(current))
            current = []
        else:
            current.append(c)
        i += 1
    if current:
        paths.append("".join(current))
    return paths


def find_unescaped_colon(text):
    i = 0
    while i < len(text):
        if text[i] == "$":
            i += 2
            continue
        if text[i] == ":":
            return i
        i += 1
    return -1


def read_statements(path):
    """The build statements of a ninja file (includes are followed)."""
    with open(path, encoding="utf-8") as f:
        raw = f.read().split("\n")
    # Joins lines continued with a trailing '$' (and not '$$').
    lines, pending, pending_no = [], "", 0
    for number, line in enumerate(raw, 1):
        if not pending:
            pending_no = number
        stripped = line.rstrip("\n")
        trailing = len(stripped) - len(stripped.rstrip("$"))
        if trailing % 2 == 1:
            pending += stripped[:-1]
            continue
        pending += stripped.lstrip() if pending else stripped
        lines.append((pending_no, pending))
        pending = ""
    statements, current = [], None
    for number, line in lines:
        if line.startswith("build "):
            head = line[len("build "):]
            colon = find_unescaped_colon(head)
            if colon < 0:
                raise ValueError(f"{path}:{number}: build line without ':'")
            outputs = split_ninja_paths(head[:colon].split(" | ")[0])
            rest = head[colon + 1:].strip()
            rule = rest.split(" ", 1)[0]
            current = Statement(outputs, rule, number)
            statements.append(current)
        elif line.startswith(("  ", "\t")) and current is not None:
            name, _, value = line.strip().partition(" = ")
            current.variables[name] = value
        elif line.startswith(("include ", "subninja ")):
            included = line.split(" ", 1)[1].strip()
            if not os.path.isabs(included):
                included = os.path.join(os.path.dirname(path), included)
            statements.extend(read_statements(included))
            current = None
        elif line and not line.startswith("#"):
            current = None
    return statements


def unescape_command(value):
    return value.replace("$$", "$")


def simple_commands(command):
    """The shell command's simple commands, each as its words."""
    lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    words, result = [], []
    for token in lexer:
        if token in SHELL_SEPARATORS or set(token) <= set("&|;()"):
            if words:
                result.append(words)
            words = []
        else:
            words.append(token)
    if words:
        result.append(words)
    return result


def is_assignment(word):
    name, eq, _ = word.partition("=")
    return bool(eq) and name.replace("_", "a").isalnum() and not name[0].isdigit()


class Checker:
    def __init__(self, build_dir, wrapper, programs):
        self.build_dir = build_dir
        self.wrapper = os.path.realpath(wrapper)
        self.programs = programs
        self.wrapped_starts = 0

    # Paths are compared with links resolved: the build writes the source
    # folder as CMake was given it, the caller may name it another way.
    def absolute(self, word, cwd):
        return os.path.realpath(word if os.path.isabs(word) else os.path.join(cwd, word))

    def program_of_build(self, word, cwd):
        # A bare name is looked up on PATH, never in the build folder.
        if "/" not in word:
            return None
        path = self.absolute(word, cwd)
        return path if path in self.programs else None

    def faults(self, command):
        """What the command starts of the build without the wrapper."""
        found, cwd = [], self.build_dir
        for words in simple_commands(unescape_command(command)):
            while words and is_assignment(words[0]):
                words = words[1:]
            if not words:
                continue
            if words[0] == "cd" and len(words) > 1:
                cwd = self.absolute(words[1], cwd)
                continue
            started = self.program_of_build(words[0], cwd)
            if started:
                found.append(f"starts {started} directly")
                continue
            if (len(words) > 1 and "/" in words[0] and self.absolute(words[0], cwd) == self.wrapper
                    and self.program_of_build(words[1], cwd)):
                self.wrapped_starts += 1
            defines = self.cmake_defines(words)
            executable = defines.get("TEST_EXECUTABLE")
            if executable and self.program_of_build(executable, cwd):
                executor = defines.get("TEST_EXECUTOR", "")
                if not executor or self.absolute(executor, cwd) != self.wrapper:
                    found.append(f"has CMake run {self.absolute(executable, cwd)} with "
                                 f"TEST_EXECUTOR='{executor}', not {self.wrapper}")
                else:
                    self.wrapped_starts += 1
        return found

    def through_wrapper(self, command):
        """Whether the command starts a program of the build through the wrapper."""
        cwd = self.build_dir
        for words in simple_commands(unescape_command(command)):
            if words and words[0] == "cd" and len(words) > 1:
                cwd = self.absolute(words[1], cwd)
                continue
            if (len(words) > 1 and "/" in words[0] and self.absolute(words[0], cwd) == self.wrapper
                    and self.program_of_build(words[1], cwd)):
                return True
        return False

    @staticmethod
    def cmake_defines(words):
        if os.path.basename(words[0]) != "cmake":
            return {}
        defines, i = {}, 1
        while i < len(words):
            word = words[i]
            if word == "-D" and i + 1 < len(words):
                word = "-D" + words[i + 1]
                i += 1
            if word.startswith("-D"):
                name, _, value = word[2:].partition("=")
                defines[name.split(":")[0]] = value
            i += 1
        return defines


def step_name(statement, variable):
    what = statement.variables.get("DESC") or " ".join(statement.outputs)
    if variable == "COMMAND":
        return f"custom command for {' '.join(statement.outputs)} ({what})"
    return f"{variable.lower().replace('_', '-')} step of {' '.join(statement.outputs)}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wrapper", required=True, help="the path of tools/run-i386")
    parser.add_argument("--outputs", action="store_true",
                        help="list the custom commands' outputs made through the wrapper")
    parser.add_argument("build_ninja")
    args = parser.parse_args(argv)

    build_dir = os.path.dirname(os.path.realpath(args.build_ninja))
    statements = read_statements(args.build_ninja)
    # The program is a link statement's first output; the others are its
    # byproducts (test discovery's lists).
    programs = {os.path.realpath(os.path.join(build_dir, s.outputs[0]))
                for s in statements if EXECUTABLE_RULE_MARK in s.rule and s.outputs}
    checker = Checker(build_dir, args.wrapper, programs)

    if args.outputs:
        for s in statements:
            if s.rule == "CUSTOM_COMMAND" and checker.through_wrapper(s.variables.get("COMMAND", "")):
                for out in s.outputs:
                    print(out)
        return 0

    faults, steps = [], 0
    for s in statements:
        for variable in STEP_VARIABLES:
            command = s.variables.get(variable)
            if not command or (variable == "COMMAND" and s.rule != "CUSTOM_COMMAND"):
                continue
            steps += 1
            for fault in checker.faults(command):
                faults.append(f"{args.build_ninja}:{s.line}: the {step_name(s, variable)} {fault}")
    if faults:
        print("Build-time commands that start a program of this build without "
              f"{checker.wrapper} (a host that runs i386 programs only under the emulator "
              "fails there with 'Exec format error'):", file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        return 1
    print(f"{steps} build-time commands read, {len(programs)} programs of the build known: "
          f"{checker.wrapped_starts} starts of one, each through {checker.wrapper}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
