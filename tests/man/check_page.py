#!/usr/bin/env python3
"""Checks a manual page against the program or header it documents.

    check_page.py cli      PAGE.scd BUILT_PAGE PROGRAM   talvo(1)
    check_page.py emulator PAGE.scd BUILT_PAGE PROGRAM   talvo-emulator(1)
    check_page.py options  PAGE.scd BUILT_PAGE PROGRAM   any page with an OPTIONS section
    check_page.py header   PAGE.scd BUILT_PAGE INCLUDE_DIR   the C interface, talvo(3)

Every mode first renders the built page with man -l. The pages follow one layout that this
script reads: "# SECTION" and "## subsection" headings; an item is a line that starts with a
*bold* word, followed by its description indented with a tab, and the bold words of the item
line are the names it documents (options, commands, settings); examples are lines starting with
"$ " inside ``` blocks.

The checks go both ways: whatever the page documents, the program must take, and whatever the
program's help lists, the page must document. Every failure is printed with what to fix.
"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import time

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


# ---- Reading the scdoc source ----------------------------------------------------------------


def read_sections(path):
    """{section: {subsection or '': [lines]}} in page order."""
    sections = {}
    section, sub = "", ""
    for line in open(path, encoding="utf-8").read().splitlines():
        if line.startswith("# "):
            section, sub = line[2:].strip(), ""
            sections.setdefault(section, {"": []})
        elif line.startswith("## "):
            sub = line[3:].strip()
            sections.setdefault(section, {"": []}).setdefault(sub, [])
        else:
            sections.setdefault(section, {"": []}).setdefault(sub, []).append(line)
    return sections


def bold(text):
    return re.findall(r"\*([^*\s][^*]*)\*", text)


def items(lines):
    """[(names, item line)] for every item: a line starting with a bold word, then a tab."""
    found = []
    for i, line in enumerate(lines):
        if line.startswith("*") and i + 1 < len(lines) and lines[i + 1].startswith("\t"):
            found.append((bold(line), line))
    return found


def literal_lines(lines):
    inside, out = False, []
    for line in lines:
        if line.strip().startswith("```"):
            inside = not inside
        elif inside:
            out.append(line)
    return out


def saved_files(lines):
    """[(name, text)] for each literal block after a line that says "save these lines as NAME:"."""
    found, name, inside, block = [], None, False, []
    for line in lines:
        if line.strip().startswith("```"):
            if inside and name:
                found.append((name, "\n".join(block) + "\n"))
                name = None
            inside, block = not inside, []
        elif inside:
            block.append(line)
        else:
            m = re.search(r"save these lines as ([\w.-]+):\s*$", line)
            if m:
                name = m.group(1)
    return found


def all_lines(section):
    return [line for sub in section.values() for line in sub]


def page_name(path):
    """The name of the first line, talvo of talvo(1)."""
    return open(path, encoding="utf-8").readline().split("(")[0].strip()


def run(argv, timeout=60, stdin=subprocess.DEVNULL, cwd=None):
    try:
        return subprocess.run(argv, stdin=stdin, capture_output=True, text=True, timeout=timeout,
                              cwd=cwd)
    except subprocess.TimeoutExpired as e:
        fail(f"{shlex.join(argv)} did not end within {timeout} s; "
             f"output: {(e.stdout or b'')[-300:]!r}")
        return None


def serve(text, argv, cwd):
    """An example that serves until interrupted (monitor): it prints its URL, hands it to the
    browser when asked to (a stand-in xdg-open records it), and Ctrl-C ends it with status 0."""
    with tempfile.TemporaryDirectory(prefix="talvo-man-bin-") as bin_dir:
        opened = os.path.join(bin_dir, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\necho "$1" > {shlex.quote(opened)}\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        try:
            url = p.stdout.readline().strip()  # blocks until the line, or the end of output
            if "http://" not in url:
                fail(f"example '{text}': no URL first, but {url!r}")
            deadline = time.monotonic() + 30
            while "--open" in argv and not os.path.exists(opened) and time.monotonic() < deadline:
                time.sleep(0.05)
            if "--open" in argv and (not os.path.exists(opened) or
                                     open(opened).read().strip() not in url):
                fail(f"example '{text}': the URL was not handed to xdg-open")
        finally:
            p.send_signal(signal.SIGINT)
            try:
                status = p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                status = None
        if status != 0:
            fail(f"example '{text}': exit {status} after Ctrl-C, stderr: {p.stderr.read()[-400:]}")


def render(built, name):
    """man -l renders the built page, with its NAME line."""
    r = run(["man", "-P", "cat", "-l", built], timeout=30)
    if r is None:
        return
    if r.returncode != 0 or "NAME" not in r.stdout or name not in r.stdout:
        fail(f"man -l {built} exit {r.returncode}: {r.stderr.strip()[:300]}")


# ---- talvo(1) --------------------------------------------------------------------------------


def split_example(tokens):
    """(global options, [(command, words)]) of one talvo command line."""
    i = 1
    globals_ = []
    while i < len(tokens) and tokens[i].startswith("-"):
        globals_.append(tokens[i])
        i += 1
    commands = []
    while i < len(tokens):
        name, words = tokens[i], []
        i += 1
        while i < len(tokens) and tokens[i] != "then":
            words.append(tokens[i])
            i += 1
        i += 1  # past "then"
        commands.append((name, words))
    return globals_, commands


def uses(name, words):
    """Whether the words use the option or setting name: as it is, with =VALUE, with a value
    attached (-n5) or among grouped single-letter flags (-eR)."""
    for w in words:
        if w == name or (name.startswith("--") and w.startswith(name + "=")):
            return True
        if (len(name) == 2 and name[0] == "-" and name[1] != "-" and w.startswith("-")
                and not w.startswith("--") and name[1] in w[1:]):
            return True
    return False


def check_cli(page, program):
    sections = read_sections(page)
    program_name = page_name(page)
    global_names = [n for names, _ in items(all_lines(sections.get("OPTIONS", {}))) for n in names]
    commands = {sub: [n for names, _ in items(lines) for n in names]
                for sub, lines in sections.get("COMMANDS", {}).items() if sub}
    if not commands:
        fail(f"{page}: no ## subsections (commands) under # COMMANDS")
    examples = []
    for line in literal_lines(all_lines(sections.get("EXAMPLES", {}))):
        if line.startswith("$ "):
            tokens = shlex.split(line[2:])
            if tokens and tokens[0] == program_name:
                examples.append((line[2:], tokens))
    print(f"{page}: {len(global_names)} global options, {len(commands)} commands, "
          f"{sum(len(v) for v in commands.values())} command options and settings, "
          f"{len(examples)} examples")

    # Every documented name is used by an example, so that running the examples tries it.
    parsed = [(text, tokens) + split_example(tokens) for text, tokens in examples]
    for name in global_names:
        if not any(uses(name, g) for _, _, g, _ in parsed):
            fail(f"global option {name} is documented but used by no example in # EXAMPLES")
    for command, names in commands.items():
        segments = [w for _, _, _, cmds in parsed for c, w in cmds if c == command]
        if not segments:
            fail(f"command '{command}' is documented but used by no example in # EXAMPLES")
        for name in names:
            if not any(uses(name, w) for w in segments):
                fail(f"'{command} {name}' is documented but used by no example in # EXAMPLES")
    for text, _, _, cmds in parsed:
        for c, _ in cmds:
            if c not in commands:
                fail(f"example '{text}' uses command '{c}', which # COMMANDS does not document")

    # Every example runs, on emulated modules where it does not ask for them itself. They run
    # in page order in a directory of their own, as a reader would in one: the log file that
    # one writes is there for the next to read, and none is left behind. A file the page asks
    # the reader to save ("save these lines as NAME:" before a literal block) is saved there.
    with tempfile.TemporaryDirectory(prefix="talvo-man-") as workdir:
        for name, content in saved_files(all_lines(sections.get("EXAMPLES", {}))):
            with open(os.path.join(workdir, name), "w", encoding="utf-8") as f:
                f.write(content)
        for text, tokens, _, cmds in parsed:
            argv = [program] + tokens[1:]
            if not any(t.startswith("--virtual") for t in tokens):
                argv = [program, "--virtual=C0FFEE,BEEF", "--traffic=1000"] + tokens[1:]
            if any(c == "monitor" for c, _ in cmds):
                serve(text, argv, workdir)
                continue
            r = run(argv, cwd=workdir)
            if r is not None and r.returncode != 0:
                fail(f"example '{text}' run as {shlex.join(argv[1:])}: exit {r.returncode}, "
                     f"stderr: {r.stderr.strip()[-400:]}")

    # Whatever the program's help lists is documented.
    r = run([program, "--help"])
    if r is None:
        return
    help_text = r.stdout + r.stderr
    # Options listed under a command (on its line or indented below it) belong to it; those
    # elsewhere are global options.
    help_commands, in_commands, current = [], False, None
    listed = []  # (command or None, option)
    for line in help_text.splitlines():
        if line.strip().lower().startswith("commands:"):
            in_commands, current = True, None
            continue
        if in_commands and not line.strip():
            in_commands, current = False, None
            continue
        if in_commands:
            m = re.match(r"^  ([a-z][\w-]*)(\s|$)", line)
            if m:
                current = m.group(1)
                help_commands.append(current)
        for option in re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", line):
            listed.append((current if in_commands else None, option))
    if not help_commands:
        fail(f"{program} --help lists no commands under 'Commands:'")
    for c in dict.fromkeys(help_commands):
        if c not in commands:
            fail(f"{program} --help lists the command '{c}'; {page} has no '## {c}' under # COMMANDS")
    everywhere = set(global_names) | {n for v in commands.values() for n in v}
    for command, option in dict.fromkeys(listed):
        if command is None and option not in everywhere:
            fail(f"{program} --help lists the option {option}; {page} documents it nowhere")
        elif command is not None and option not in set(commands.get(command, [])) | set(global_names):
            fail(f"{program} --help lists the option {option} for '{command}'; "
                 f"{page} does not document it under '## {command}'")


# ---- talvo-emulator(1) -----------------------------------------------------------------------


def command_line(item_line):
    """A command line from an item line: placeholders become 1 (SERIAL the test module's
    serial), alternatives their first choice, optional parts are kept."""
    text = item_line.replace("*", "").replace("[", "").replace("]", "")
    text = re.sub(r"_SERIAL_", "mantest", text)
    # The converter's own collection: another would have the kernel bind some other driver.
    text = re.sub(r"page=_HEX_", "page=FF00", text)
    text = re.sub(r"_[A-Z_]+_", "1", text)
    text = re.sub(r"(\w+)\|\w+", r"\1", text)
    return text.strip()


def check_emulator(page, program):
    sections = read_sections(page)
    options = [(names, line) for names, line in items(all_lines(sections.get("OPTIONS", {})))]
    commands = items(all_lines(sections.get("COMMANDS", {})))
    print(f"{page}: {len(options)} options, {len(commands)} commands")
    r = run([program, "--help"], timeout=20)
    if r is None:
        return
    help_text = r.stdout + r.stderr
    if r.returncode != 0:
        fail(f"{program} --help: exit {r.returncode}")

    # Options: listed in the usage, and taken.
    documented_options = set()
    for names, line in options:
        for name in names:
            documented_options.add(name)
            takes_value = re.search(r"_[A-Z_]+_", line) is not None
            argv = [program, name, "quit"] if takes_value else [program, name, "-c", "quit"]
            r = run(argv, timeout=20)
            if r is not None and r.returncode != 0:
                fail(f"{shlex.join(argv[1:])}: exit {r.returncode}, stderr: {r.stderr.strip()[-300:]}")
            # The usage lists every option but the one that prints it.
            is_help = r is not None and r.stdout + r.stderr == help_text
            if not is_help and not re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", help_text):
                fail(f"option {name} is documented; {program} --help does not list it")
    usage = help_text.split("\n", 1)[0]
    for option in re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", usage):
        if option not in documented_options:
            fail(f"{program} --help's usage has the option {option}; {page} documents it nowhere")

    # Commands: the help reply lists each with its keys, and the page lists each.
    reply = next((line for line in help_text.splitlines() if line.startswith("ok commands:")), "")
    if not reply:
        fail(f"{program} --help has no 'ok commands:' line")
    help_commands = {}
    for entry in reply[len("ok commands:"):].split(" | "):
        words = entry.split()
        if words:
            help_commands[words[0]] = {w.split("=")[0].strip("[]") for w in words if "=" in w}
    page_commands = {}
    for names, _ in commands:
        page_commands[names[0]] = set(names[1:])
    for c, keys in help_commands.items():
        if c not in page_commands:
            fail(f"{program} help lists the command '{c}'; {page} does not document it")
        elif keys != page_commands[c]:
            fail(f"'{c}': the help lists the keys {sorted(keys)}, {page} {sorted(page_commands[c])}")
    # A command the help leaves out must still be taken: one that needs no module is answered ok.
    for c in page_commands:
        if c not in help_commands:
            r = run([program, "-c", c, "-c", "quit"], timeout=20)
            answer = r.stdout.splitlines()[0] if r is not None and r.stdout else ""
            if not answer.startswith("ok"):
                fail(f"command '{c}' is documented; {program}'s help does not list it and "
                     f"-c '{c}' is answered '{answer}'")

    # Where /dev/uhid can be used, every documented command runs on a plugged module and is
    # answered with ok. add comes first, remove and quit last.
    if not os.access("/dev/uhid", os.R_OK | os.W_OK):
        print("/dev/uhid cannot be opened here: the commands are checked against the help only")
        return
    documented = [command_line(line) for _, line in commands]
    verb = lambda text: text.split()[0]
    # The documented add (with all its keys) plugs a second module beside the first.
    lines = ["add mantest"] + [t.replace("mantest", "mantest2", 1) for t in documented if verb(t) == "add"]
    lines += [t for t in documented if verb(t) not in ("add", "remove", "quit")]
    lines += [t for t in documented if verb(t) == "remove"] + ["quit"]
    argv = [program]
    for line in lines:
        argv += ["-c", line]
    r = run(argv, timeout=60)
    if r is None:
        return
    replies = r.stdout.splitlines()
    if replies and replies[0].startswith("error add mantest:"):
        print(f"no module can be plugged here ({replies[0]}): the commands are checked "
              "against the help only")
        return
    for line, answer in zip(lines, replies):
        if not answer.startswith("ok"):
            fail(f"talvo-emulator -c '{line}': {answer}")
    if len(replies) != len(lines):
        fail(f"{len(lines)} commands, {len(replies)} replies: {replies}")


# ---- Pages of other programs: the options against --help -------------------------------------


def check_options(page, program):
    sections = read_sections(page)
    names = [n for ns, _ in items(all_lines(sections.get("OPTIONS", {}))) for n in ns]
    print(f"{page}: {len(names)} options")
    r = run([program, "--help"], timeout=20)
    if r is None:
        return
    help_text = r.stdout + r.stderr
    if r.returncode != 0:
        fail(f"{program} --help: exit {r.returncode}")
    for name in names:
        if not re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", help_text):
            fail(f"option {name} is documented; {program} --help does not list it")
    for option in dict.fromkeys(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", help_text)):
        if option not in names:
            fail(f"{program} --help lists the option {option}; {page} documents it nowhere")


# ---- talvo(3) --------------------------------------------------------------------------------


def normalize(declaration):
    text = " ".join(declaration.replace("\n", " ").split())
    return re.sub(r"\s*([(),*])\s*", r"\1", text).rstrip(";")


def check_header(page, include_dir):
    declared, constants = {}, set()
    for header in sorted(os.listdir(include_dir)):
        if not header.endswith(".h"):
            continue
        text = open(os.path.join(include_dir, header), encoding="utf-8").read()
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        for decl in re.findall(r"^TALVO_API\s+([^;]+;)", text, flags=re.M):
            name = re.search(r"(TALVO_\w+)\s*\(", decl).group(1)
            declared[name] = (normalize(decl), header)
        constants |= set(re.findall(r"\b(TALVO_\w+)", text))  # constants, types, macros
    # The calls may be documented on several pages of section 3 beside this one.
    pages = sorted({page} | {os.path.join(os.path.dirname(page), p)
                             for p in os.listdir(os.path.dirname(page) or ".")
                             if re.fullmatch(r"[\w-]+\.3\.scd", p)})
    documented = {}
    for path in pages:
        functions = all_lines(read_sections(path).get("FUNCTIONS", {}))
        for statement in " ".join(literal_lines(functions)).split(";"):
            m = re.search(r"(TALVO_\w+)\s*\(", statement)
            if m:
                documented[m.group(1)] = normalize(statement)
    print(f"{', '.join(pages)}: {len(documented)} functions documented, {len(declared)} "
          f"declared in {include_dir}")
    for name, (decl, header) in declared.items():
        if name not in documented:
            fail(f"{name} ({header}) is not documented in # FUNCTIONS of any page of section 3")
        elif documented[name] != decl:
            fail(f"{name}: {page} has '{documented[name]}', {header} '{decl}'")
    for name in documented:
        if name not in declared:
            fail(f"{page} documents {name}, which no header in {include_dir} declares")
    text = open(page, encoding="utf-8").read()
    # TALVO_Err... stands for the family; all capitals are environment variables.
    for name in set(re.findall(r"\*(TALVO_\w+)\*(?!\.\.\.)", text)):
        if re.fullmatch(r"TALVO_[A-Z0-9_]+", name):
            continue
        if name not in declared and name not in constants:
            fail(f"{page} names {name}, which the headers do not have")


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    mode, page, built, target = sys.argv[1:]
    render(built, page_name(page))
    {"cli": check_cli, "emulator": check_emulator, "options": check_options,
     "header": check_header}[mode](page, target)
    if failures:
        print(f"{len(failures)} mismatches between {page} and what it documents")
        return 1
    print(f"{page}: matches")
    return 0


if __name__ == "__main__":
    sys.exit(main())
