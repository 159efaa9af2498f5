#!/usr/bin/env python3
"""Checks of the documentation a reader follows.

  docs_test.py links SOURCE-DIR   every relative link of the Markdown pages leads to a
                                  file, and to a heading of it when it names one
  docs_test.py man PAGE...        each manual page formats without a warning
"""
import os
import re
import shutil
import subprocess
import sys

# [text](target) and ![alt](target), with an optional "title" after the target.
LINK = re.compile(r'!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)')
FENCE = re.compile(r'^(```|~~~).*?^\1', re.M | re.S)
CODE = re.compile(r'`[^`\n]*`')


def pages(root):
    """The Markdown pages of the source, build trees and hidden folders left out."""
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(('.', 'build')))
        for name in sorted(files):
            if name.endswith('.md'):
                yield os.path.join(top, name)


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, blanks as dashes."""
    text = CODE.sub(lambda m: m.group(0).strip('`'), heading.strip().lower())
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def anchors(path):
    text = FENCE.sub('', open(path, encoding='utf-8').read())
    return {slug(m.group(1)) for m in re.finditer(r'^#{1,6}\s+(.*?)\s*#*\s*$', text, re.M)}


def broken_links(root):
    broken = []
    for page in pages(root):
        text = CODE.sub('', FENCE.sub('', open(page, encoding='utf-8').read()))
        for match in LINK.finditer(text):
            target = match.group(1)
            if re.match(r'^[a-z][a-z0-9+.-]*:', target, re.I):
                continue  # http:, mailto: and the like: not checked here
            path, _, anchor = target.partition('#')
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = f'{os.path.relpath(page, root)}: ({target})'
            if not os.path.exists(dest):
                broken.append(f'{where}: no {os.path.relpath(dest, root)}')
            elif anchor and dest.endswith('.md') and anchor not in anchors(dest):
                broken.append(f'{where}: no heading #{anchor}')
    return broken


def man_warnings(page_paths):
    if shutil.which('man') is None:
        print('man is not installed')
        sys.exit(77)
    failures = []
    for page in page_paths:
        run = subprocess.run(['man', '--warnings', '-l', page], env={**os.environ, 'MANWIDTH': '80'},
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
        if run.returncode != 0 or run.stderr:
            failures.append(f'{page}: status {run.returncode}\n{run.stderr}')
    return failures


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == 'links':
        problems = broken_links(sys.argv[2])
    elif len(sys.argv) >= 3 and sys.argv[1] == 'man':
        problems = man_warnings(sys.argv[2:])
    else:
        sys.exit(__doc__)
    for problem in problems:
        print('FAIL:', problem, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == '__main__':
    main()
