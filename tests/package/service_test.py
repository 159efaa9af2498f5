#!/usr/bin/env python3
"""The service of the Debian package (service/), checked where no service manager runs.

The package made from a build tree is installed with dpkg into a copy-on-write view of
this machine's root (an overlay mounted in a mount namespace of the test's own, with an
empty /run: no service manager), so that nothing of the machine itself changes; each
case then works in that root:

  unit       systemd-analyze verify of an instance and of the rotation's timer, the
             offline exposure figure at most 2.0, also with the port-80 drop-in, and a
             sandbox that leaves the network as serving needs it
  syscalls   every system call the installed server makes in a short run under strace,
             and the command run before it, is one the unit's filter allows, every
             socket of a family the unit allows
  nobody     the unit's command lines as nobody: the one before the server refuses a
             start without /etc/default/pagewell-PORT, naming it; the server serves a
             read-only folder (a file that only its owner may read gets the 404), binds
             a port below 1024 only with the drop-in's privilege, and ends on the
             unit's stop signal with done and status 0 within the unit's stop time-out
  rotation   the rotation rule forced (logrotate -f) on the trace while the server
             writes it: the file is cut in place, never holds a NUL byte, and no more
             old ones are kept than the rule says
  lifecycle  the conffiles and the traces' folder; an upgrade restarts the running
             instances; removal stops them and disables the enabled ones while their
             unit is there, keeping the traces, and purging removes them

Usage: service_test.py BUILD-DIR CASE (as root: skipped with status 77 otherwise)
"""
import gzip
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

# How long a wait lasts at most, in seconds: only a hang takes so long.
CEILING = 30
PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
UNIT = 'usr/lib/systemd/system/pagewell@.service'
EXAMPLES = 'usr/share/doc/pagewell/examples'
SITE = 'srv/pagewell-test'
# The system calls an event loop sleeps in (x86-64 numbers): epoll_wait, epoll_pwait,
# epoll_pwait2.
EPOLL_WAITS = {232, 281, 441}


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def wait_for(condition, what):
    """Polls `condition` until it holds; fails with `what` after the ceiling."""
    until = time.monotonic() + CEILING
    while not condition():
        check(time.monotonic() < until, f'{what} (after {CEILING} s)')
        time.sleep(0.01)


# --- The root ----------------------------------------------------------------------


class Root:
    """The machine's root seen through an overlay whose changes go to a scratch folder."""

    def __init__(self, scratch):
        # The changes on a file system of their own: an overlay refuses layers that lie
        # within one another, as a scratch folder on the root's own file system does.
        mount('-t', 'tmpfs', '-o', 'size=2g,mode=0700', 'tmpfs', scratch)
        self.path = os.path.join(scratch, 'root')
        upper, work = os.path.join(scratch, 'upper'), os.path.join(scratch, 'work')
        for d in (self.path, upper, work):
            os.makedirs(d, exist_ok=True)
        mount('-t', 'overlay', 'overlay', '-o', f'lowerdir=/,upperdir={upper},workdir={work}',
              self.path)
        mount('-t', 'proc', 'proc', self.at('proc'))
        mount('--rbind', '/dev', self.at('dev'))
        for empty in ('run', 'tmp'):
            mount('-t', 'tmpfs', 'tmpfs', self.at(empty))
        # No manual database to rebuild for the package's pages.
        try:
            os.unlink(self.at('var/lib/man-db/auto-update'))
        except FileNotFoundError:
            pass

    def at(self, path):
        return os.path.join(self.path, path.lstrip('/'))

    def run(self, *argv, check_status=True, env=(), **kw):
        """Runs a command in the root, with a clean environment but for `env` (NAME=value
        words); returns it done."""
        done = subprocess.run(['chroot', self.path, 'env', '-i', f'PATH={PATH}', 'LANG=C.UTF-8',
                               *env, *argv], capture_output=True, text=True, timeout=120, **kw)
        if check_status and done.returncode != 0:
            raise Failure(f'{" ".join(argv)}: status {done.returncode}\n{done.stdout}{done.stderr}')
        return done

    def read(self, path):
        with open(self.at(path), encoding='utf-8') as f:
            return f.read()

    def write(self, path, text, mode=0o644):
        os.makedirs(os.path.dirname(self.at(path)), exist_ok=True)
        with open(self.at(path), 'w', encoding='utf-8') as f:
            f.write(text)
        os.chmod(self.at(path), mode)


def mount(*args):
    subprocess.run(['mount', *args], check=True, timeout=60)


def install_package(build, scratch, root):
    out = os.path.join(scratch, 'out')
    made = subprocess.run(['cpack', '--config', os.path.join(build, 'CPackConfig.cmake'),
                           '-G', 'DEB', '-B', out], capture_output=True, text=True, timeout=300)
    check(made.returncode == 0, f'cpack: {made.stdout}{made.stderr}')
    debs = [n for n in os.listdir(out) if re.fullmatch(r'pagewell_.*_amd64\.deb', n)]
    check(len(debs) == 1, f'no single pagewell_*_amd64.deb: {debs}')
    shutil.copy(os.path.join(out, debs[0]), root.at('tmp/pagewell.deb'))
    root.run('dpkg', '-i', '/tmp/pagewell.deb')


# --- The unit as the service manager reads it ----------------------------------------


def settings(root, instance):
    """The unit's settings for an instance, its drop-ins applied: {key: [values]},
    each list as the assignments leave it (an empty one clears what came before)."""
    name = f'pagewell@{instance}.service'
    files = [root.at(UNIT)]
    for folder in ('usr/lib/systemd/system', 'etc/systemd/system'):
        for unit in ('pagewell@.service', name):
            d = root.at(f'{folder}/{unit}.d')
            if os.path.isdir(d):
                files += [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.endswith('.conf')]
    found = {}
    for path in files:
        with open(path, encoding='utf-8') as f:
            for line in f:
                line = line.strip()
                if not line or line[0] in '#;[' or '=' not in line:
                    continue
                key, value = (part.strip() for part in line.split('=', 1))
                value = value.replace('%i', instance)
                if value:
                    found.setdefault(key, []).append(value)
                else:
                    found[key] = []
    return found


def last(found, key, default=''):
    return found.get(key, [default])[-1] if found.get(key) else default


def families(found):
    """The address families the unit lets the server make sockets of, as (allowed,
    names): an allow list, or the families it denies."""
    allow, names = None, set()
    for value in found.get('RestrictAddressFamilies', []):
        deny = value.startswith('~')
        listed = set(value.lstrip('~').split())
        if allow is None:
            allow, names = not deny, listed
        elif allow != deny:
            names |= listed
        else:
            names -= listed
    return (False, set()) if allow is None else (allow, names)


def family_allowed(found, family):
    allow, names = families(found)
    return (family in names) == allow


def environment(root, found):
    """The variables of the unit's environment files, as the service manager reads
    them (a file named with a leading - may be missing)."""
    env = {}
    for path in found.get('EnvironmentFile', []):
        if not os.path.exists(root.at(path.lstrip('-'))):
            check(path.startswith('-'), f'EnvironmentFile={path}: without the file the service '
                  'manager fails the start before any command can say what is missing')
            continue
        for line in root.read(path.lstrip('-')).splitlines():
            line = line.strip()
            if line and not line.startswith(('#', ';')) and '=' in line:
                key, value = line.split('=', 1)
                env[key.strip()] = value.strip().strip('"')
    return env


def commands(found, key, env):
    """The command lines of `key` (ExecStart, ExecStartPre), split as the service
    manager splits them, ${NAME} replaced from `env` and $$ made $."""
    def word(w):
        return re.sub(r'\$\$|\$\{(\w+)\}', lambda m: env.get(m[1], '') if m[1] else '$', w)
    return [[word(w) for w in shlex.split(line)] for line in found.get(key, [])]


def command_line(root, found):
    """ExecStart with its instance and the variables of its environment file."""
    lines = commands(found, 'ExecStart', environment(root, found))
    check(len(lines) == 1, f'not one ExecStart: {lines}')
    return lines[0]


def env_words(env):
    return [f'{k}={v}' for k, v in env.items()]


def capabilities(found):
    return [c.lower().removeprefix('cap_') for v in found.get('AmbientCapabilities', [])
            for c in v.split()]


def configure(root, instance, folder):
    """/etc/default/pagewell-INSTANCE made from the package's example, naming `folder`."""
    text = root.read(f'{EXAMPLES}/pagewell-PORT')
    check(re.search(r'^DIR=', text, re.M), 'the example has no DIR= line')
    root.write(f'/etc/default/pagewell-{instance}', re.sub(r'^DIR=.*$', f'DIR={folder}', text,
                                                          flags=re.M))


def install_drop_in(root, instance):
    """The port-80 drop-in of the examples, put in place for `instance` as its text says."""
    text = root.read(f'{EXAMPLES}/low-port.conf')
    check('/etc/systemd/system/pagewell@80.service.d/' in text,
          'the drop-in does not say where it goes')
    root.write(f'/etc/systemd/system/pagewell@{instance}.service.d/low-port.conf', text)


# --- The server, run as the unit runs it ---------------------------------------------


def is_pagewell(pid):
    try:
        return os.readlink(f'/proc/{pid}/exe').endswith('/pagewell')
    except FileNotFoundError:
        return False


def wakeups(pid):
    """How often process `pid` has gone to sleep and been woken."""
    with open(f'/proc/{pid}/status') as f:
        return re.search(r'^voluntary_ctxt_switches:\s*(\d+)', f.read(), re.M)[1]


def kill_signal(found):
    name = last(found, 'KillSignal', 'SIGTERM')
    return signal.Signals[name if name.startswith('SIG') else 'SIG' + name]


def stop_timeout(found):
    """TimeoutStopSec in seconds (90 unless set)."""
    value = last(found, 'TimeoutStopSec', '90s')
    number, unit = re.fullmatch(r'(\d+(?:\.\d+)?)\s*(ms|s|min)?', value).groups()
    return float(number) * {'ms': 0.001, 's': 1, 'min': 60, None: 1}[unit]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def listening(port):
    want = f':{port:04X}'
    with open('/proc/net/tcp') as f:
        return any(row.split()[3] == '0A' and row.split()[1].endswith(want)
                   for row in f.readlines()[1:])


def trace_opening(found):
    """How the service manager opens the trace: (path, open flags)."""
    where = last(found, 'StandardOutput')
    kind, _, path = where.partition(':')
    flags = {'append': os.O_APPEND, 'file': 0, 'truncate': os.O_TRUNC}
    check(kind in flags and path, f'StandardOutput={where}: the trace goes to no file')
    return path, os.O_WRONLY | os.O_CREAT | flags[kind]


class Server:
    """pagewell started in the root by `prefix` (setpriv, strace), its standard output on
    `out` (a path in the root, opened with `flags`, or /dev/null), its standard error a
    stream socket as the journal's, read as it comes."""

    def __init__(self, root, prefix, argv, out='/dev/null', flags=os.O_WRONLY):
        self.root, self.err = root, bytearray()
        out_fd = os.open(root.at(out), flags, 0o600)
        mine, theirs = socket.socketpair()
        try:
            self.proc = subprocess.Popen(
                ['chroot', root.path, 'env', '-i', f'PATH={PATH}', *prefix, *argv],
                stdin=subprocess.DEVNULL, stdout=out_fd, stderr=theirs.fileno())
        finally:
            os.close(out_fd)
            theirs.close()
        self.reader = threading.Thread(target=self._read, args=(mine,), daemon=True)
        self.reader.start()

    def _read(self, sock):
        with sock:
            while chunk := sock.recv(65536):
                self.err += chunk

    def pid(self):
        """The server's own process: chroot's, once it runs pagewell, or its child's
        when a tracer runs it."""
        pid = self.proc.pid
        try:
            if not is_pagewell(pid):
                with open(f'/proc/{pid}/task/{pid}/children') as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
        except FileNotFoundError:
            pass
        return pid

    def descriptors(self):
        try:
            return len(os.listdir(f'/proc/{self.pid()}/fd'))
        except FileNotFoundError:
            return -1

    def wait_listening(self, port):
        def up():
            check(self.proc.poll() is None, f'the server ended: {self.errors()}')
            return listening(port) and is_pagewell(self.pid())
        wait_for(up, f'the server does not listen on port {port}')
        self.idle_descriptors = self.descriptors()

    def wait_idle(self):
        """Until the server holds no connection's descriptor any more (it has traced
        every end) and its loop sleeps, so that it has written all it traced."""
        def still():
            pid = self.pid()
            if self.descriptors() != self.idle_descriptors:
                return False
            try:
                with open(f'/proc/{pid}/syscall') as f:
                    call = f.read().split()[0]
                before = wakeups(pid)
            except (FileNotFoundError, IndexError):
                return False
            if not call.isdigit() or int(call) not in EPOLL_WAITS:
                return False
            time.sleep(0.005)
            return wakeups(pid) == before
        wait_for(still, 'the server does not settle')

    def stop(self, sig):
        """Sends `sig` to the server; returns its status and the seconds it took."""
        began = time.monotonic()
        os.kill(self.pid(), sig)
        try:
            status = self.proc.wait(timeout=CEILING)
        except subprocess.TimeoutExpired:
            raise Failure(f'the server still runs {CEILING} s after {sig.name}')
        self.reader.join(CEILING)
        return status, time.monotonic() - began

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def errors(self):
        return self.err.decode('utf-8', 'replace')


def as_nobody(caps=()):
    """setpriv's arguments for the unit's user: nobody, no new privileges, only `caps`."""
    keep = ''.join(f',+{c}' for c in caps)
    prefix = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', '--no-new-privs',
              f'--bounding-set=-all{keep}', f'--inh-caps=-all{keep}']
    if caps:
        prefix.append('--ambient-caps=' + ','.join(f'+{c}' for c in caps))
    return prefix


def fetch(port, request):
    """The whole answer to a raw request, read until the server closes."""
    with socket.create_connection(('127.0.0.1', port), timeout=CEILING) as s:
        s.sendall(request)
        answer = bytearray()
        while chunk := s.recv(65536):
            answer += chunk
    return bytes(answer)


def get(port, path, method='GET', extra=''):
    return fetch(port, f'{method} {path} HTTP/1.1\r\nHost: x\r\n{extra}\r\n'.encode())


def status_and_body(answer):
    head, _, body = answer.partition(b'\r\n\r\n')
    return head.split(b'\r\n', 1)[0].decode(), body


def make_site(root, entries=3):
    """A root-owned folder that others may read: a file, a folder of `entries` files, a
    404 page, and a file only its owner may read."""
    root.write(f'{SITE}/hello.txt', 'hello, service\n')
    root.write(f'{SITE}/404.html', '<h1>not here</h1>\n')
    root.write(f'{SITE}/private.txt', 'for root alone\n', mode=0o600)
    for i in range(entries):
        root.write(f'{SITE}/docs/entry-{i:05}.txt', f'{i}\n')
    with open(root.at(f'{SITE}/big.bin'), 'wb') as f:
        f.write(os.urandom(300_000))
    os.chmod(root.at(f'{SITE}/big.bin'), 0o644)
    os.mkfifo(root.at(f'{SITE}/pipe'), 0o644)


# --- The cases -----------------------------------------------------------------------


def exposure(root, instance):
    done = root.run('systemd-analyze', 'security', '--offline=yes', '--no-pager',
                    f'pagewell@{instance}.service')
    figure = re.search(r'Overall exposure level for \S+: (\d+\.\d+) (\w+)', done.stdout)
    check(figure, f'no exposure figure in: {done.stdout[-500:]}')
    return float(figure[1]), figure[2]


def case_unit(root):
    man = 'yes' if shutil.which('man', path=root.at('usr/bin')) else 'no'
    install_drop_in(root, 80)
    for units in (['pagewell@8080.service'], ['pagewell@80.service'],
                  ['pagewell-logrotate.timer', 'pagewell-logrotate.service']):
        done = root.run('systemd-analyze', 'verify', f'--man={man}', *units, check_status=False)
        check(done.returncode == 0 and not (done.stdout + done.stderr).strip(),
              f'systemd-analyze verify {" ".join(units)}: status {done.returncode}\n'
              f'{done.stdout}{done.stderr}')
    for instance in (8080, 80):
        figure, word = exposure(root, instance)
        print(f'systemd-analyze security --offline=yes pagewell@{instance}.service: '
              f'{figure} {word}')
        check(figure <= 2.0, f'pagewell@{instance}: exposure {figure} above 2.0')
        # A figure bought by cutting the network does not count.
        found = settings(root, str(instance))
        check(last(found, 'PrivateNetwork', 'no') in ('no', 'false', 'off', '0'),
              f'pagewell@{instance}: PrivateNetwork cuts the network')
        check(not found.get('IPAddressDeny'), f'pagewell@{instance}: IPAddressDeny= '
              f'{found.get("IPAddressDeny")} refuses clients')
        check(family_allowed(found, 'AF_INET'), f'pagewell@{instance}: no AF_INET sockets')


def syscall_groups(root):
    """Every group of `systemd-analyze syscall-filter`: {'@name': [calls and @groups]}."""
    groups, current = {}, None
    for line in root.run('systemd-analyze', 'syscall-filter', '--no-pager').stdout.splitlines():
        if line.startswith('@'):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith('#'):
            current.append(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(groups, names):
    calls = set()
    for name in names:
        if name.startswith('@'):
            check(name in groups, f'unknown system call group {name}')
            calls |= expand(groups, groups[name])
        else:
            calls.add(name)
    return calls


def allowed_calls(root, found):
    """The system calls the unit's filter lets through, as the service manager builds
    it: an allow list starts from @default (always allowed), a ~ list takes away."""
    groups, allowed = syscall_groups(root), None
    for value in found.get('SystemCallFilter', []):
        deny = value.startswith('~')
        calls = expand(groups, value.lstrip('~').split())
        if allowed is None:
            check(not deny, 'the filter is a deny list alone: any other call passes')
            allowed = expand(groups, ['@default'])
        allowed = allowed - calls if deny else allowed | calls
    check(allowed is not None, 'the unit filters no system call')
    return allowed


def traced_calls(log):
    """The calls of strace's summary table (-C), and the families of the sockets made."""
    text = open(log, encoding='utf-8', errors='replace').read()
    table = text[text.rindex('% time'):].splitlines()[2:]
    calls = {row.split()[-1] for row in table if row.strip() and not row.startswith('-')}
    calls.discard('total')
    made = set(re.findall(r'\bsocket(?:pair)?\((AF_\w+)', text))
    return calls, made


def sanitized(root):
    with open(root.at('usr/bin/pagewell'), 'rb') as f:
        return b'libasan' in f.read()


def case_syscalls(root):
    if sanitized(root):
        print('skipped: the packaged server is a sanitizer build, whose runtime makes calls '
              'of its own; the filter is for the Release build')
        return 77
    make_site(root, entries=3000)
    port = free_port()
    configure(root, port, '/' + SITE)
    found = settings(root, str(port))
    log = root.at('tmp/strace.log')
    argv = command_line(root, found)
    path, flags = trace_opening(found)
    server = Server(root, ['strace', '-f', '-C', '-o', '/tmp/strace.log', '-u', 'nobody'], argv,
                    out=path, flags=flags)
    try:
        server.wait_listening(port)
        # A short run of what the server does: files small and large, ranges, HEAD,
        # a listing of some slices, the redirect, the 404s (missing, unreadable, a
        # pipe, outside the folder), 501, 414, and a client gone mid-answer.
        for path, method, extra in [('/hello.txt', 'GET', ''), ('/big.bin', 'GET', ''),
                                    ('/big.bin', 'GET', 'Range: bytes=100-199\r\n'),
                                    ('/docs/', 'HEAD', ''), ('/docs/', 'GET', ''),
                                    ('/docs', 'GET', ''), ('/missing', 'GET', ''),
                                    ('/private.txt', 'GET', ''), ('/pipe', 'GET', ''),
                                    ('/../etc/passwd', 'GET', ''), ('/', 'POST', ''),
                                    ('/' + 'a' * 5000, 'GET', '')]:
            check(get(port, path, method, extra).startswith(b'HTTP/1.1 '),
                  f'no answer to {method} {path}')
        with socket.create_connection(('127.0.0.1', port), timeout=CEILING) as s:
            s.sendall(b'GET /big.bin HTTP/1.1\r\n\r\n')
            s.recv(100)
        server.wait_idle()
        status, _ = server.stop(kill_signal(found))
        check(status == 0, f'the traced server ended with {status}: {server.errors()}')
    finally:
        server.kill()
    calls, made = traced_calls(log)
    allowed = allowed_calls(root, found)
    print(f'{len(calls)} system calls made, all among the {len(allowed)} the filter allows: '
          f'{" ".join(sorted(calls))}')
    check(calls <= allowed, f'calls the unit refuses: {" ".join(sorted(calls - allowed))}')
    # The commands run before the server are under the same filter.
    env = environment(root, found)
    for argv in commands(found, 'ExecStartPre', env):
        root.run('strace', '-f', '-C', '-o', '/tmp/pre.log', '-u', 'nobody', *argv,
                 env=env_words(env))
        pre, _ = traced_calls(root.at('tmp/pre.log'))
        check(pre <= allowed, f'{argv[0]} before the server makes calls the unit refuses: '
              f'{" ".join(sorted(pre - allowed))}')
        print(f'{argv[0]} before it: {len(pre)} calls, all allowed: {" ".join(sorted(pre))}')
    refused = {f for f in made if not family_allowed(found, f)}
    check(not refused, f'sockets of families the unit refuses: {refused}')
    return 0


def low_port():
    """A port below the first one any user may bind, free for now; None if all may."""
    with open('/proc/sys/net/ipv4/ip_unprivileged_port_start') as f:
        start = int(f.read())
    for port in range(min(start, 1024) - 1, 0, -1):
        with socket.socket() as s:
            try:
                s.bind(('0.0.0.0', port))
                return port
            except OSError:
                continue
    return None


def case_nobody(root):
    make_site(root)
    # The served folder read-only, as the sandbox shows it.
    site = root.at(SITE)
    mount('--bind', site, site)
    mount('-o', 'remount,bind,ro', site)
    port = free_port()
    configure(root, port, '/' + SITE)
    found = settings(root, str(port))
    argv = command_line(root, found)
    check(argv[1:] == [str(port), '/' + SITE], f'the command line is not pagewell PORT DIR: {argv}')
    # What runs before the server lets it start, and stops it with a message naming
    # the file when the file names no folder.
    env = environment(root, found)
    for pre in commands(found, 'ExecStartPre', env):
        root.run(*as_nobody(), *pre, env=env_words(env))
    os.unlink(root.at(f'etc/default/pagewell-{port}'))
    without = environment(root, found)
    for pre in commands(found, 'ExecStartPre', without):
        done = root.run(*as_nobody(), *pre, env=env_words(without), check_status=False)
        if done.returncode != 0:
            check(f'/etc/default/pagewell-{port}' in done.stderr,
                  f'the refusal does not name the file: {done.stderr}')
            break
    else:
        raise Failure('nothing stops the start without /etc/default/pagewell-PORT')
    configure(root, port, '/' + SITE)
    path, flags = trace_opening(found)
    server = Server(root, as_nobody(capabilities(found)), argv, out=path, flags=flags)
    try:
        server.wait_listening(port)
        with open(f'/proc/{server.pid()}/status') as f:
            uid = re.search(r'^Uid:\s*(\d+)', f.read(), re.M)[1]
        check(uid == '65534', f'the server runs as uid {uid}')
        line, body = status_and_body(get(port, '/hello.txt'))
        check(line == 'HTTP/1.1 200 OK' and body == b'hello, service\n', f'the file: {line} {body}')
        line, body = status_and_body(get(port, '/docs/'))
        check(line == 'HTTP/1.1 200 OK' and b'entry-00000.txt' in body, f'the listing: {line}')
        # A file only its owner may read is answered as an unreadable one.
        line, body = status_and_body(get(port, '/private.txt'))
        check(line == 'HTTP/1.1 404 File Not Found' and body == b'<h1>not here</h1>\n',
              f'the file for root alone: {line} {body}')
        server.wait_idle()
        check('open file err:: Permission denied' in server.errors(),
              f'no report of the unreadable file: {server.errors()}')
        sig = kill_signal(found)
        status, took = server.stop(sig)
    finally:
        server.kill()
    check(status == 0, f'the server ended on {sig.name} with status {status}: {server.errors()}')
    limit = stop_timeout(found)
    check(took < limit, f'the server took {took:.1f} s to stop, past TimeoutStopSec={limit:g}s')
    check(root.read(path).splitlines()[-1] == 'done', 'no done at the end of the trace')
    print(f'as nobody on port {port}: the file, the listing, the 404 of {SITE}/private.txt '
          f'(0600); {sig.name} ended it in {took:.1f} s with done and status 0')

    port = low_port()
    if port is None:
        print('every user may bind any port here: the low port is not tried')
        return 0
    configure(root, port, '/' + SITE)
    found = settings(root, str(port))
    server = Server(root, as_nobody(capabilities(found)), command_line(root, found))
    try:
        status = server.proc.wait(timeout=CEILING)
    except subprocess.TimeoutExpired:
        raise Failure(f'the server listens on port {port} without the privilege')
    finally:
        server.kill()
    server.reader.join(CEILING)
    check(status == 1 and 'Could not create a listener!' in server.errors(),
          f'port {port} without the privilege: status {status}, {server.errors()}')
    install_drop_in(root, port)
    found = settings(root, str(port))
    server = Server(root, as_nobody(capabilities(found)), command_line(root, found))
    try:
        server.wait_listening(port)
        check(status_and_body(get(port, '/hello.txt'))[0] == 'HTTP/1.1 200 OK',
              f'no file on port {port}')
        status, _ = server.stop(kill_signal(found))
    finally:
        server.kill()
    check(status == 0, f'port {port} with the drop-in: status {status}: {server.errors()}')
    print(f'port {port}: refused without the privilege, served with the drop-in\'s')
    return 0


def case_rotation(root):
    make_site(root, entries=2000)
    port = free_port()
    configure(root, port, '/' + SITE)
    found = settings(root, str(port))
    path, flags = trace_opening(found)
    rule = root.read('etc/logrotate.d/pagewell')
    keep = int(re.search(r'^\s*rotate\s+(\d+)', rule, re.M)[1])
    rotate = ['logrotate', '-f', '-s', '/tmp/logrotate.state', '/etc/logrotate.d/pagewell']
    server = Server(root, as_nobody(capabilities(found)), command_line(root, found),
                    out=path, flags=flags)
    stop = threading.Event()

    def load():  # listings, each a line per entry in the trace, until told to stop
        while not stop.is_set():
            get(port, '/docs/')

    loader = threading.Thread(target=load, daemon=True)
    try:
        server.wait_listening(port)
        loader.start()
        live = root.at(path)

        def written_in_place():  # the file at the trace's path is the server's
            check(os.path.exists(live) and os.stat(live).st_ino == os.stat(
                f'/proc/{server.pid()}/fd/1').st_ino, f'the server no longer writes to {path}')
            return os.path.getsize(live)
        # More rotations than the rule keeps, each while the server writes.
        for _ in range(keep + 2):
            wait_for(lambda: written_in_place() > 0, 'the server writes no trace')
            root.run(*rotate)
            written_in_place()
        stop.set()
        loader.join(CEILING)
        # Once nothing is in flight the cut shows: the file is empty after it, and
        # the same file that the server still writes to.
        server.wait_idle()
        root.run(*rotate)
        check(written_in_place() == 0, f'the trace was not cut: {os.path.getsize(live)} bytes')
        get(port, '/hello.txt')
        status, _ = server.stop(kill_signal(found))
    finally:
        stop.set()
        server.kill()
    check(status == 0, f'the server ended with {status}: {server.errors()}')
    folder = os.path.dirname(live)
    name = os.path.basename(live)
    old = sorted(n for n in os.listdir(folder) if n.startswith(name + '.'))
    check(len(old) == keep, f'{len(old)} old traces kept, the rule says {keep}: {old}')
    for n in [name] + old:
        opener = gzip.open if n.endswith('.gz') else open
        with opener(os.path.join(folder, n), 'rb') as f:
            text = f.read()
        if b'\0' in text:
            raise Failure(f'{n} holds a NUL byte at offset {text.index(bytes(1))}')
    check(root.read(path).splitlines()[-1] == 'done', 'no done in the trace after the cut')
    print(f'{keep + 3} rotations of {path} while the server wrote it; {len(old)} old traces '
          'kept, none holding a NUL byte')
    return 0


STAND_IN = '''#!/bin/sh
# A stand-in for systemctl where a service manager seems to run: notes each call and
# whether the unit was there, and does the unit-file work offline.
if [ -e /usr/lib/systemd/system/pagewell@.service ]; then there=present; else there=gone; fi
echo "$* (unit $there)" >>/tmp/systemctl.calls
case $1 in
enable|disable|is-enabled) exec /usr/bin/systemctl --root=/ "$@" ;;
esac
exit 0
'''


def case_lifecycle(root):
    conffiles = root.run('dpkg-query', '-W', '-f=${Conffiles}\n', 'pagewell').stdout.split()[::2]
    listed = root.run('dpkg', '-L', 'pagewell').stdout.split()
    under_etc = [p for p in listed if p.startswith('/etc/') and os.path.isfile(root.at(p))]
    check(sorted(conffiles) == sorted(under_etc),
          f'conffiles {conffiles}, files under /etc {under_etc}')
    logs = root.at('var/log/pagewell')

    def root_owned():
        st = os.stat(logs)
        return stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022
    check(root_owned(), 'no root-owned /var/log/pagewell after the install')
    # It is made by the tmpfiles rule (at boot) as the install made it.
    os.rmdir(logs)
    root.run('systemd-tmpfiles', '--create', 'pagewell.conf')
    check(root_owned(), 'the tmpfiles rule makes no root-owned /var/log/pagewell')

    root.run('systemctl', 'enable', 'pagewell@8080.service', 'pagewell@8081.service')
    wants = root.at('etc/systemd/system/multi-user.target.wants')
    links = [n for n in os.listdir(wants) if n.startswith('pagewell@')]
    check(sorted(links) == ['pagewell@8080.service', 'pagewell@8081.service'],
          f'enabled: {links}')
    root.write('var/log/pagewell/8080.log', 'a trace\n', mode=0o600)
    os.makedirs(root.at('run/systemd/system'))
    root.write('usr/local/sbin/systemctl', STAND_IN, mode=0o755)
    calls = root.at('tmp/systemctl.calls')

    def called():
        with open(calls) as f:
            text = f.read()
        os.unlink(calls)
        return text

    root.run('dpkg', '-i', '/tmp/pagewell.deb')
    text = called()
    check('daemon-reload' in text and "try-restart pagewell@*.service" in text,
          f'an upgrade does not restart the instances: {text}')

    root.run('dpkg', '-r', 'pagewell')
    text = called()
    check(re.search(r'^stop .*pagewell@\*\.service.* \(unit present\)$', text, re.M),
          f'removal does not stop the instances while the unit is there: {text}')
    links = [n for n in os.listdir(wants) if n.startswith('pagewell@')]
    check(not links, f'instances still enabled after removal: {links}')
    check(not os.path.exists(root.at(UNIT)), 'the unit is still there after removal')
    check(os.path.exists(root.at('etc/logrotate.d/pagewell')), 'removal took the conffile')
    check(os.path.exists(root.at('var/log/pagewell/8080.log')), 'removal took the traces')

    root.run('dpkg', '-P', 'pagewell')
    check(not os.path.exists(root.at('etc/logrotate.d/pagewell')), 'purging left the conffile')
    check(not os.path.exists(logs), 'purging left /var/log/pagewell')
    print('conffiles as listed; an upgrade restarts the instances; removal stops and '
          'disables them and keeps the traces; purging removes them')
    return 0


CASES = {'unit': case_unit, 'syscalls': case_syscalls, 'nobody': case_nobody,
         'rotation': case_rotation, 'lifecycle': case_lifecycle}


def inside(build, scratch, case):
    os.umask(0o022)
    root = Root(scratch)
    install_package(build, scratch, root)
    return CASES[case](root) or 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == '--inside':
        try:
            sys.exit(inside(*sys.argv[2:]))
        except Failure as failure:
            print(f'FAIL: {failure}', file=sys.stderr)
            sys.exit(1)
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        sys.exit(__doc__)
    if os.getuid() != 0:
        print('skipped: installing the package and changing users need root')
        sys.exit(77)
    build, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    # A mount namespace of the test's own: the overlay and its mounts go with it. Its
    # mounts are made private to it, unless the root is not a mount of its own (a
    # root made by chroot), whose propagation cannot be changed: then they are private
    # already when no mount that the test can see shares its mounts with others.
    with open('/proc/self/mountinfo') as f:
        mounts = [line.split() for line in f]
    propagation = 'private'
    if not any(m[4] == '/' for m in mounts):
        if any(field.startswith('shared:') for m in mounts for field in m[6:]):
            print('skipped: the root is no mount of its own, and mounts are shared')
            sys.exit(77)
        propagation = 'unchanged'
    scratch = tempfile.mkdtemp(prefix='pagewell-service.')
    try:
        done = subprocess.run(['unshare', '--mount', '--propagation', propagation, sys.executable,
                               os.path.abspath(__file__), '--inside', build, scratch, case],
                              timeout=600)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(done.returncode)


if __name__ == '__main__':
    main()
