#!/usr/bin/env python3
'''Every line the program and its helpers write to standard error goes
through diag::line, which keeps it one line whatever text it carries. This
finds any other writer of standard error in the sources (comments and string
literals aside) and fails, naming each.

  stderr_writers.py SOURCE_DIR    checks SOURCE_DIR/src
  stderr_writers.py --self-test   checks that the check finds what it must
'''
import os
import re
import sys

# Files that may write standard error themselves, and why.
ALLOWED = {
    'src/diag.cpp': 'the one-line helper itself',
    'src/gui/display.cpp': 'points one thread\'s own standard error at a memory file, to keep '
                           'what libX11 writes there',
}

WRITERS = re.compile(r'''
      \bstd\s*::\s*(?:cerr|clog)\b
    | (?<![\w.>:])(?:cerr|clog)\b
    | \bstderr\b
    | \bSTDERR_FILENO\b
    | \b(?:perror|psignal|psiginfo)\s*\(
    | \bq(?:Debug|Info|Warning|Critical|Fatal)\b
    | \bqC(?:Debug|Info|Warning|Critical)\b
    | \b(?:warn|warnx|vwarn|vwarnx|errx|verr|verrx)\s*\(
    | (?<![\w.>])(?:write|dprintf|fdopen)\s*\(\s*2\s*,
''', re.VERBOSE)


def code_only(text):
    '''The text with comments and the contents of string and character
    literals blanked out; line breaks stay where they were.'''
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            end = text.find('\n', i)
            end = n if end < 0 else end
            i = end
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:end]))
            i = end
        elif c == 'R' and text.startswith('"', i + 1) and not re.match(r'\w', text[i - 1:i] or ' '):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            close = ')' + m.group(1) + '"'
            end = text.find(close, i + m.end())
            end = n if end < 0 else end + len(close)
            out.append('""' + re.sub(r'[^\n]', '', text[i:end]))
            i = end
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def findings(path, text):
    for number, line in enumerate(code_only(text).split('\n'), 1):
        m = WRITERS.search(line)
        if m:
            yield f'{path}:{number}: {m.group(0).strip()}'


def check(source):
    found = []
    root = os.path.join(source, 'src')
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(('.h', '.hpp', '.cpp', '.cc')):
                continue
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, source)
            if rel in ALLOWED:
                continue
            with open(full, encoding='utf-8', errors='replace') as f:
                found.extend(findings(rel, f.read()))
    for line in found:
        print(line)
    if found:
        print(f'{len(found)} writer(s) of standard error outside diag::line; '
              'write diagnostics with diag::line (src/diag.h)')
        return 1
    return 0


SELF_TEST = [
    # (what, code, found)
    ('iostream', 'std::cerr << "x";', True),
    ('iostream, spaced', 'std :: clog << x;', True),
    ('iostream after using', 'cerr << x;', True),
    ('stdio', 'std::fprintf(stderr, "%s\\n", s);', True),
    ('stdio put', 'fputs(s, stderr);', True),
    ('file descriptor', '::write(STDERR_FILENO, p, n);', True),
    ('file descriptor by number', 'write(2, p, n);', True),
    ('dprintf', 'dprintf(2, "x");', True),
    ('perror', 'perror("open");', True),
    ('Qt message', 'qWarning() << text;', True),
    ('Qt category message', 'qCWarning(lc) << text;', True),
    ('BSD err', 'errx(1, "bad");', True),
    ('after a string', 'auto s = "a//b"; std::fputs(s, stderr);', True),
    ('the helper', 'diag::line("x");', False),
    ('a name holding the word', 'service::stderr_line(x); log = stderr_line;', False),
    ('in a comment', '// one line goes to stderr', False),
    ('in a block comment', '/* std::cerr\n stderr */ x();', False),
    ('in a string', 'auto s = "see stderr";', False),
    ('in a raw string', 'auto s = R"(std::cerr << "x";\nstderr)";', False),
    ('a member named write', 'out.write(2, x); f->write(2, y);', False),
    ('a call named err', 'return err(422, "bad_request");', False),
]


def self_test():
    bad = 0
    for what, code, want in SELF_TEST:
        got = any(True for _ in findings('x.cpp', code))
        if got != want:
            print(f'{what}: {"found" if got else "missed"}: {code!r}')
            bad += 1
    print(f'{len(SELF_TEST) - bad} of {len(SELF_TEST)} cases as expected')
    return 1 if bad else 0


if __name__ == '__main__':
    if sys.argv[1:] == ['--self-test']:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
