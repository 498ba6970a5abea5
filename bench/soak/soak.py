#!/usr/bin/python3
"""Soak of headless Quillmere: a mix of polite and rude clients on loopback for a given time,
then checks of every answer, the run log, memory, descriptors and the exit. Only the standard
library; bench/soak/run.sh starts it.

  soak.py clock --port N [--seed S] [--slow-share F] [--stall-every S]
      The clock server. Every request gets 200 with the fixed Date header CLOCK_DATE on a
      connection kept for a few idle seconds; a share of them waits up to half a second first,
      and once every S seconds one is held past the program's clock timeout and then closed
      unanswered (the program stamps that line with its local clock). GET /stats gives its
      counts as JSON.

  soak.py drive --program PATH --log-dir DIR --clock-url URL --seconds N [options]
      Starts the program headless on a free loopback port and runs the clients for N seconds,
      the first --warmup of them a warm-up; prints the figures and exits 1 when a check fails.
"""

import argparse
import asyncio
import collections
import ctypes
import json
import os
import random
import re
import signal
import socket
import struct
import sys
import time
import urllib.request

CLOCK_DATE = "Sun, 22 Sep 2019 08:00:00 GMT"
CLOCK_STAMP = 1569139200  # CLOCK_DATE as Unix time: the stamp of a line the clock server dated
RUN_LOG_NAME = "运行日志.txt"

# A GET waits for its clock request under the run log's lock, and the clock server sometimes
# holds one for CLOCK_STALL_SECONDS, so answers may take that long and more.
RESPONSE_TIMEOUT = 90.0
CLOSE_TIMEOUT = 15.0  # for the program to close a connection it has refused or released
CLIENT_TIMEOUT = 240.0  # for one client of any kind, idle ones excepted
CLOCK_STALL_SECONDS = 20.0  # longer than the program's 15 s clock timeout
REQUEST_TIMEOUT = 60.0  # the engine closes a request that makes no progress for this long
BIG_BODY_BYTES = 8 << 20


class Fault(Exception):
    """A check that failed: the program did something other than what it should."""


class Closed(Fault):
    """The connection ended (closed or reset) before a whole answer came."""


# ---------------------------------------------------------------------------------- clock ----

async def run_clock(args):
    rng = random.Random(args.seed)
    counts = collections.Counter()
    next_stall = time.monotonic() + args.stall_every if args.stall_every > 0 else None

    async def answer(head, writer):
        """Answers one request; False when the connection is to end."""
        nonlocal next_stall
        target = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b"/"
        if target == b"/stats":
            body = json.dumps(dict(counts)).encode()
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
            await writer.drain()
            return False
        counts["requests"] += 1
        now = time.monotonic()
        if next_stall is not None and now >= next_stall:
            next_stall = now + args.stall_every
            counts["stalled"] += 1
            await asyncio.sleep(CLOCK_STALL_SECONDS)
            return False  # closed unanswered
        if rng.random() < args.slow_share:
            counts["slow"] += 1
            await asyncio.sleep(rng.uniform(0.05, 0.5))
        # Now and then the server ends a kept connection after an answer, as busy servers do.
        close = b"connection: close" in head.lower() or rng.random() < 0.02
        writer.write(("HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Length: 0\r\n"
                      "Connection: %s\r\n\r\n" % (CLOCK_DATE, "close" if close else "keep-alive")
                      ).encode())
        await writer.drain()
        return not close

    async def handle(reader, writer):
        counts["connections"] += 1
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            while await answer(head, writer):
                # A kept connection is closed after a few idle seconds, as web servers do.
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), rng.uniform(2, 10))
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port, backlog=1024)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


# ------------------------------------------------------------------------------ messages ----

CJK_WORDS = ["你好", "世界", "中文", "消息", "测试", "服务器", "运行日志", "网络时间", "北京", "上海",
             "春夏秋冬", "汉字", "欢迎光临", "谢谢", "数据", "连接"]
ASCII_WORDS = ["hello", "Quillmere", "msg", "a b", "x+y", "50%", "k=v&n=1", "what?", "#tag", "(ok)",
               "!", ".", " ", "-", "_", "A", "z9"]
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
RAW_IN_PATH = UNRESERVED | set(b"+=&!()")
RAW_IN_BODY = UNRESERVED | set(b"+=&!()*,;:@ /") | set(range(0x80, 0x100))


def encode_piece(data, rng, raw_allowed):
    """Percent-encodes `data`, leaving most bytes of `raw_allowed` as they are; escapes use
    upper- or lower-case digits."""
    out = bytearray()
    for byte in data:
        if byte in raw_allowed and rng.random() < 0.9:
            out.append(byte)
        else:
            out += (b"%%%02X" if rng.random() < 0.7 else b"%%%02x") % byte
    return bytes(out)


def expected_gbk(decoded):
    """What the program makes of percent-decoded bytes: read as UTF-8, written in GBK; each
    invalid UTF-8 sequence and each character GBK lacks becomes "?"."""
    return decoded.decode("utf-8", "replace").encode("gbk", "replace")


class Pieces:
    """Pieces of messages, each with its percent-encoded forms for a path segment and for a
    body: Chinese and ASCII words in UTF-8, now and then a word in GBK (not UTF-8, so each
    sequence gives "?") or an emoji (outside GBK: "?")."""

    def __init__(self, rng):
        words = ([w.encode() for w in CJK_WORDS] * 3 + [w.encode() for w in ASCII_WORDS] * 3 +
                 [w.encode("gbk") for w in CJK_WORDS[:4]] + ["😀".encode()])
        self.path = []
        self.body = []
        for word in words:
            for _ in range(4):
                self.path.append((encode_piece(word, rng, RAW_IN_PATH), word))
                # Bytes from 0x80 pass percent-decoding unchanged, so a body may carry them raw.
                self.body.append((encode_piece(word, rng, RAW_IN_BODY), word))


class Message:
    """A message with a unique tag at its end ("~" and the tag), percent-encoded for a GET path
    segment or a POST body, and the GBK bytes the program should answer and log."""

    def __init__(self, tag, rng, pieces, size=None):
        target = size if size is not None else rng.choice([4, 12, 40, 120, 400])
        encoded, decoded, length = [], [], 0
        while length < target:
            enc, dec = rng.choice(pieces)
            encoded.append(enc)
            decoded.append(dec)
            length += len(enc)
        if rng.random() < 0.1:  # an encoded zero byte decodes to nothing
            encoded.insert(rng.randrange(len(encoded) + 1), b"%00")
        encoded.append((b"~" if rng.random() < 0.5 else b"%7E") + tag.encode())
        decoded.append(b"~" + tag.encode())
        self.tag = tag
        self.encoded = b"".join(encoded)
        self.expected = expected_gbk(b"".join(decoded))


def big_body(rng, pieces):
    """A percent-encoded body of BIG_BODY_BYTES and the answer it should get."""
    encoded, decoded, size = [], [], 0
    while size + 40 < BIG_BODY_BYTES:
        enc, dec = rng.choice(pieces)
        encoded.append(enc)
        decoded.append(dec)
        size += len(enc)
    encoded.append(b"x" * (BIG_BODY_BYTES - size))
    decoded.append(b"x" * (BIG_BODY_BYTES - size))
    return b"".join(encoded), expected_gbk(b"".join(decoded))


# ---------------------------------------------------------------------------- connection ----

class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


class Conn:
    """One client connection on loopback."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port, rcvbuf=None, limit=1 << 20):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)),
                                   CLOSE_TIMEOUT)
        except BaseException:
            sock.close()
            raise
        reader, writer = await asyncio.open_connection(sock=sock, limit=limit)
        return cls(reader, writer)

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def response(self, head=False, timeout=RESPONSE_TIMEOUT):
        try:
            raw = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        except asyncio.TimeoutError:
            raise Fault("no answer within %d s" % timeout)
        except asyncio.IncompleteReadError as e:
            raise Closed("closed before the answer (%d bytes of it)" % len(e.partial))
        except ConnectionResetError:
            raise Closed("reset before the answer")
        lines = raw[:-4].split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
            raise Fault("not an answer: %r" % raw[:80])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
        if "content-length" not in headers:
            raise Fault("answer without Content-Length: %r" % raw[:200])
        length = 0 if head else int(headers["content-length"])
        try:
            body = await asyncio.wait_for(self.reader.readexactly(length), timeout)
        except asyncio.TimeoutError:
            raise Fault("answer's body incomplete after %d s" % timeout)
        except asyncio.IncompleteReadError as e:
            raise Closed("closed after %d of the answer's %d body bytes: %r" % (
                len(e.partial), length, raw[:120]))
        except ConnectionResetError:
            raise Closed("reset in the answer's body: %r" % raw[:120])
        return Response(int(parts[1]), headers, body)

    async def until_closed(self, timeout=CLOSE_TIMEOUT):
        """The bytes that arrive before the program closes the connection (an end of stream or a
        reset); a Fault when it stays open."""
        data = bytearray()
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Fault("still open after %d s (%d bytes came)" % (timeout, len(data)))
            try:
                chunk = await asyncio.wait_for(self.reader.read(65536), left)
            except asyncio.TimeoutError:
                continue
            except (ConnectionResetError, BrokenPipeError):
                return bytes(data)
            if not chunk:
                return bytes(data)
            data += chunk

    async def quiet(self, seconds):
        """True when nothing arrives and the connection stays open for `seconds`."""
        try:
            await asyncio.wait_for(self.reader.read(1), seconds)
        except asyncio.TimeoutError:
            return True
        except ConnectionResetError:
            pass
        return False

    def reset(self):
        """Closes with a reset (SO_LINGER 0) instead of a FIN."""
        sock = self.writer.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.writer.transport.abort()

    def close(self):
        self.writer.close()


def request(method, target, headers=(), body=b"", version="1.1", keep_alive=True, length=True):
    lines = ["%s %s HTTP/%s" % (method, target.decode() if isinstance(target, bytes) else target,
                                version),
             "Host: 127.0.0.1", "User-Agent: quillmere-soak"]
    if version == "1.1" and not keep_alive:
        lines.append("Connection: close")
    elif version == "1.0" and keep_alive:
        lines.append("Connection: keep-alive")
    if body and length:
        lines.append("Content-Length: %d" % len(body))
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunked(body, rng):
    out, i = [], 0
    while i < len(body):
        n = min(rng.randint(1, max(1, len(body) // 3)), len(body) - i)
        out.append(b"%x\r\n%s\r\n" % (n, body[i:i + n]))
        i += n
    out.append(b"0\r\n\r\n")
    return b"".join(out)


# ---------------------------------------------------------------------------------- soak ----

class Kind:
    def __init__(self, name):
        self.name = name
        self.clients = self.requests = self.ok = self.failed = self.cut = 0
        self.slowest = 0.0


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.kinds = collections.OrderedDict()
        self.faults = []
        self.gets = {}  # tag -> [expected GBK bytes, state]: sent, answered, left, reset, refused
        self.counter = 0
        self.other_answered = 0  # answers to other methods: each shows an empty line
        self.parse_errors_sent = 0  # clients whose bytes must give a parse error
        self.rude_tails = 0  # requests pipelined after one that is not kept alive
        self.rude_cuts = 0  # pipelines with such a request whose answers a reset cut short
        self.out = collections.Counter()  # the program's standard output, by kind of line
        self.proc = None
        self.port = None
        self.peak_rss = self.peak_fds = 0
        self.big = None

    # -------------------------------------------------------------------- bookkeeping --

    def kind(self, name):
        if name not in self.kinds:
            self.kinds[name] = Kind(name)
        return self.kinds[name]

    def tag(self, prefix):
        self.counter += 1
        return "%s%x" % (prefix, self.counter)

    def get_message(self, state="sent"):
        message = Message(self.tag("g"), self.rng, self.pieces.path)
        self.gets[message.tag] = [message.expected, state]
        return message

    def get_target(self, message):
        rng = self.rng
        prefix = rng.choice(["/", "/", "/", "/dir/", "/a/b/", "/x%2F", "/deep/er%2fpath%2F"])
        target = prefix.encode() + message.encoded
        if rng.random() < 0.2:
            target += b"?q=1/2&r=%2F"
        return target

    def fault(self, kind, text):
        self.faults.append("%s: %s" % (kind.name, text))

    def check_answer(self, response, body, keep_alive, what, tag=None):
        """Checks one answer; a GET's tag is then marked answered."""
        if response.status != 200:
            raise Fault("%s: status %d" % (what, response.status))
        if response.body != body:
            raise Fault("%s: body of %d bytes %r, expected %d bytes %r" % (
                what, len(response.body), response.body[:60], len(body), body[:60]))
        connection = response.headers.get("connection", "")
        if connection.lower() != ("keep-alive" if keep_alive else "close"):
            raise Fault("%s: Connection: %s" % (what, connection))
        if response.headers.get("accept") != "text/plain, text/html":
            raise Fault("%s: Accept: %s" % (what, response.headers.get("accept")))
        if tag is not None:
            self.gets[tag][1] = "answered"

    # ------------------------------------------------------------------ one request --

    async def get(self, conn, kind, keep_alive=True, version="1.1", send=None):
        message = self.get_message()
        data = request("GET", self.get_target(message), version=version, keep_alive=keep_alive)
        await (send or conn.send)(data)
        kind.requests += 1
        response = await conn.response()
        self.check_answer(response, message.expected, keep_alive, "GET " + message.tag, message.tag)
        return response

    def post_request(self, keep_alive=True, size=None, rng=None):
        rng = rng or self.rng
        message = Message(self.tag("p"), rng, self.pieces.body, size=size)
        body = message.encoded
        if rng.random() < 0.1:
            body += b"\x00" + b"after the zero byte"  # the message ends at a zero byte
        if rng.random() < 0.2:
            data = request("POST", "/", headers=["Transfer-Encoding: chunked"],
                           body=chunked(body, rng), keep_alive=keep_alive, length=False)
        else:
            data = request("POST", "/", body=body, keep_alive=keep_alive)
        return data, message.expected

    async def post(self, conn, kind, keep_alive=True, size=None, send=None):
        data, expected = self.post_request(keep_alive, size)
        await (send or conn.send)(data)
        kind.requests += 1
        response = await conn.response()
        self.check_answer(response, expected, keep_alive, "POST")

    # --------------------------------------------------------------------- clients --

    async def c_get_keepalive(self, kind):
        conn = await Conn.open(self.port)
        try:
            for _ in range(self.rng.randint(1, 20)):
                await self.get(conn, kind)
        finally:
            conn.close()

    async def c_get_new(self, kind):
        conn = await Conn.open(self.port)
        try:
            await self.get(conn, kind, keep_alive=False, version=self.rng.choice(["1.1", "1.0"]))
            rest = await conn.until_closed()
            if rest:
                raise Fault("bytes after the answer: %r" % rest[:60])
        finally:
            conn.close()

    async def c_post_keepalive(self, kind):
        conn = await Conn.open(self.port)
        try:
            for _ in range(self.rng.randint(1, 20)):
                await self.post(conn, kind)
        finally:
            conn.close()

    async def c_post_new(self, kind):
        conn = await Conn.open(self.port)
        try:
            await self.post(conn, kind, keep_alive=False)
            rest = await conn.until_closed()
            if rest:
                raise Fault("bytes after the answer: %r" % rest[:60])
        finally:
            conn.close()

    async def c_other_method(self, kind):
        conn = await Conn.open(self.port)
        try:
            for _ in range(self.rng.randint(1, 4)):
                method = self.rng.choice(["PUT", "DELETE", "OPTIONS", "PATCH", "HEAD"])
                body = b"ignored%20body" if method in ("PUT", "PATCH") else b""
                await conn.send(request(method, "/other/x", body=body))
                kind.requests += 1
                response = await conn.response(head=method == "HEAD")
                self.check_answer(response, b"", True, method)
                if method != "HEAD":
                    self.other_answered += 1
        finally:
            conn.close()

    async def c_pipelined(self, kind):
        """Several requests in one or a few writes, answered in order; sometimes the last one
        is not kept alive and another follows it, which must never be answered or logged."""
        rng = self.rng
        conn = await Conn.open(self.port)
        try:
            count = rng.randint(2, 12)
            expected = []  # (method, body, keep alive, what)
            data = b""
            for i in range(count):
                last = i == count - 1
                keep_alive = not (last and rng.random() < 0.4)
                choice = rng.random()
                if choice < 0.45:
                    message = self.get_message()
                    data += request("GET", self.get_target(message), keep_alive=keep_alive)
                    expected.append(("GET", message.expected, keep_alive, message.tag))
                elif choice < 0.85:
                    post, answer = self.post_request(keep_alive)
                    data += post
                    expected.append(("POST", answer, keep_alive, None))
                else:
                    data += request("HEAD", "/head", keep_alive=keep_alive)
                    expected.append(("HEAD", b"", keep_alive, None))
            rude = not expected[-1][2] and rng.random() < 0.7
            if rude:
                tail = Message(self.tag("g"), rng, self.pieces.path)
                self.gets[tail.tag] = [tail.expected, "refused"]
                data += request("GET", b"/" + tail.encoded)
                self.rude_tails += 1
            cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(0, 2))))
            pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            # Bytes that reach the program after it has released a connection make it close
            # at once, dropping what it still had to send (the engine's documented way): so a
            # reset may cut the answers short when the extra request arrives late.
            kind.requests += count
            try:
                for piece in pieces:
                    await conn.send(piece)
            except OSError as e:
                if rude:
                    self.rude_cuts += 1
                    return
                raise Fault("%s while sending %d requests in %d writes" % (
                    type(e).__name__, count, len(pieces)))
            for i, (method, body, keep_alive, tag) in enumerate(expected):
                what = "%s, %d of %d%s%s" % (method + (" " + tag if tag else ""), i + 1, count,
                                             "" if keep_alive else ", not kept alive",
                                             ", another request after it" if rude else "")
                try:
                    response = await conn.response(head=method == "HEAD")
                except Closed as e:
                    if rude:
                        self.rude_cuts += 1
                        return
                    raise Fault("%s: %s" % (what, e))
                except Fault as e:
                    raise Fault("%s: %s" % (what, e))
                self.check_answer(response, body, keep_alive, what, tag)
            if not expected[-1][2]:
                rest = await conn.until_closed()
                if rest:
                    raise Fault("answered after a request that was not kept alive: %r" % rest[:80])
        finally:
            conn.close()

    GARBAGE = [
        lambda rng: bytes([rng.choice(b"\x00\x01\x7f\x80\xff{|}<>@[]1 ")]) +
        rng.randbytes(rng.randint(0, 4096)),
        lambda rng: b"GET /x HTTP/1.1\r\nHost: a\r\nBad\x01Header: 1\r\n\r\n",
        lambda rng: b"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nhello",
        lambda rng: b"GET / HTTP/x.1\r\n\r\n",
        lambda rng: b"GET /a\x00b HTTP/1.1\r\n\r\n",
        lambda rng: b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    ]

    async def c_garbage(self, kind):
        """Bytes that are no HTTP request: no answer, the connection closed. Sometimes after a
        good request on the same connection, which is answered first."""
        rng = self.rng
        conn = await Conn.open(self.port)
        try:
            if rng.random() < 0.3:
                await self.get(conn, kind)
            self.parse_errors_sent += 1
            kind.requests += 1
            try:
                await conn.send(rng.choice(self.GARBAGE)(rng))
            except (ConnectionResetError, BrokenPipeError):
                pass
            rest = await conn.until_closed()
            if rest:
                raise Fault("garbage answered: %r" % rest[:80])
        finally:
            conn.close()

    async def c_big_header(self, kind):
        """A header section just under the parser's 80 KiB limit is served; one above it is a
        parse error: no answer, the connection closed."""
        rng = self.rng
        conn = await Conn.open(self.port)
        try:
            over = rng.random() < 0.5
            size = rng.randint(81 * 1024, 120 * 1024) if over else rng.randint(60 * 1024, 76 * 1024)
            headers = []
            while size > 0:
                n = min(size, rng.choice([100, 4000, 64 * 1024]))
                headers.append("X-Filler-%d: %s" % (len(headers), "v" * n))
                size -= n + 16
            kind.requests += 1
            if not over:
                message = self.get_message()
                await conn.send(request("GET", self.get_target(message), headers=headers))
                self.check_answer(await conn.response(), message.expected, True, "GET " + message.tag,
                                  message.tag)
                return
            self.parse_errors_sent += 1
            try:
                await conn.send(request("GET", "/too-big", headers=headers))
            except (ConnectionResetError, BrokenPipeError):
                pass
            rest = await conn.until_closed()
            if rest:
                raise Fault("an oversized header section was answered: %r" % rest[:80])
        finally:
            conn.close()

    async def c_byte_at_a_time(self, kind):
        rng = self.rng
        conn = await Conn.open(self.port)
        pause = rng.uniform(0.001, 0.015)

        async def trickle(data):
            for i in range(len(data)):
                await conn.send(data[i:i + 1])
                await asyncio.sleep(pause)

        try:
            if rng.random() < 0.5:
                await self.get(conn, kind, send=trickle)
            else:
                await self.post(conn, kind, size=rng.choice([4, 40]), send=trickle)
        finally:
            conn.close()

    async def c_reset_mid_body(self, kind):
        """A POST whose client resets the connection in the middle of the body (or head)."""
        rng = self.rng
        conn = await Conn.open(self.port)
        length = rng.choice([1024, 64 * 1024, 1 << 20, BIG_BODY_BYTES])
        head = request("POST", "/", headers=["Content-Length: %d" % length], length=False)
        part = rng.randint(0, length - 1)
        data = head + b"a" * part if rng.random() < 0.9 else head[:rng.randint(1, len(head) - 1)]
        try:
            await conn.send(data)
            kind.requests += 1
            await asyncio.sleep(rng.uniform(0, 0.05))
        finally:
            conn.reset()

    async def c_get_left(self, kind):
        """A complete GET whose client leaves at once, with a FIN (the request must still be
        logged, once) or a reset (logged once or not at all)."""
        conn = await Conn.open(self.port)
        fin = self.rng.random() < 0.6
        message = self.get_message("left" if fin else "reset")
        try:
            await conn.send(request("GET", self.get_target(message)))
            kind.requests += 1
        finally:
            conn.close() if fin else conn.reset()

    async def c_big_body(self, kind):
        """An 8 MiB POST body, answered whole."""
        body, expected = self.rng.choice(self.big)
        conn = await Conn.open(self.port)
        try:
            keep_alive = self.rng.random() < 0.5
            await conn.send(request("POST", "/big", body=body, keep_alive=keep_alive))
            kind.requests += 1
            self.check_answer(await conn.response(), expected, keep_alive, "8 MiB POST")
        finally:
            conn.close()

    async def c_upgrade_raw(self, kind):
        """An upgrade to something other than WebSocket (or a CONNECT): no answer, then every
        byte sent comes back."""
        rng = self.rng
        conn = await Conn.open(self.port)
        try:
            if rng.random() < 0.3:
                head = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
            else:
                head = request("GET", "/raw", headers=[
                    "Connection: Upgrade", "Upgrade: " + rng.choice(["quillmere-raw", "h2c", "foo/2"])])
            sent = rng.randbytes(rng.randint(0, 64))  # in the same write as the request
            await conn.send(head + sent)
            kind.requests += 1
            rounds = [rng.randbytes(rng.choice([1, 100, 5000, 100000])) for _ in range(rng.randint(1, 5))]

            async def write_all():
                for chunk in rounds:
                    await conn.send(chunk)
                    await asyncio.sleep(rng.uniform(0, 0.02))

            total = sent + b"".join(rounds)
            writer = asyncio.ensure_future(write_all())
            try:
                echoed = await asyncio.wait_for(conn.reader.readexactly(len(total)), RESPONSE_TIMEOUT)
            except asyncio.TimeoutError:
                raise Fault("echo incomplete after %d s" % RESPONSE_TIMEOUT)
            except asyncio.IncompleteReadError as e:
                raise Fault("closed after echoing %d of %d bytes" % (len(e.partial), len(total)))
            finally:
                await writer
            if echoed != total:
                raise Fault("echo differs from what was sent (%d bytes)" % len(total))
            if not await conn.quiet(0.05):
                raise Fault("more than the echo came back")
        finally:
            conn.close()

    @staticmethod
    def ws_frame(opcode, payload, rng, final=True):
        mask = rng.randbytes(4)
        first = (0x80 if final else 0) | opcode
        n = len(payload)
        if n < 126:
            head = bytes([first, 0x80 | n])
        elif n < 65536:
            head = bytes([first, 0x80 | 126]) + struct.pack("!H", n)
        else:
            head = bytes([first, 0x80 | 127]) + struct.pack("!Q", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    async def c_upgrade_ws(self, kind):
        """A WebSocket upgrade: the program answers nothing and frames stay silent; a frame that
        breaks the protocol (a control frame over 125 bytes) closes the connection."""
        rng = self.rng
        conn = await Conn.open(self.port)
        try:
            await conn.send(request("GET", "/chat", headers=[
                "Connection: Upgrade", "Upgrade: websocket",
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]))
            kind.requests += 1
            frames = b"".join(
                self.ws_frame(rng.choice([1, 2, 9, 10]), rng.randbytes(rng.randint(0, 125)), rng)
                for _ in range(rng.randint(1, 6)))
            if rng.random() < 0.3:
                frames += self.ws_frame(1, rng.randbytes(70000), rng)
            await conn.send(frames)
            if not await conn.quiet(rng.uniform(0.1, 0.5)):
                raise Fault("a WebSocket connection got bytes or was closed")
            if rng.random() < 0.3:
                await conn.send(self.ws_frame(9, b"x" * 200, rng))  # not allowed: closes
                rest = await conn.until_closed()
                if rest:
                    raise Fault("bytes before the close: %r" % rest[:40])
        finally:
            conn.close()

    async def c_slow_reader(self, kind):
        """A large answer read a few KiB at a time."""
        rng = self.rng
        conn = await Conn.open(self.port, rcvbuf=4096, limit=8192)
        try:
            data, expected = self.post_request(keep_alive=True, size=rng.randint(64 << 10, 2 << 20), rng=rng)
            await conn.send(data)
            kind.requests += 1
            rate = rng.uniform(100e3, 800e3)
            head = await asyncio.wait_for(conn.reader.readuntil(b"\r\n\r\n"), RESPONSE_TIMEOUT)
            if not head.startswith(b"HTTP/1.1 200 "):
                raise Fault("answer %r" % head[:40])
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            body = bytearray()
            while len(body) < length:
                chunk = await asyncio.wait_for(conn.reader.read(min(4096, length - len(body))),
                                               RESPONSE_TIMEOUT)
                if not chunk:
                    raise Fault("closed after %d of %d bytes" % (len(body), length))
                body += chunk
                await asyncio.sleep(len(chunk) / rate)
            if bytes(body) != expected:
                raise Fault("slowly read body differs (%d bytes, expected %d)" % (len(body), len(expected)))
            await self.get(conn, kind)  # and the connection still serves
        finally:
            conn.close()

    # ----------------------------------------------------------------- idle clients --

    async def i_fresh(self, kind, stop):
        """Connects and sends nothing, or half a head, or half a body: closed by the program
        after REQUEST_TIMEOUT."""
        rng = self.rng
        conn = await Conn.open(self.port)
        try:
            choice = rng.random()
            if choice < 0.35:
                pass
            elif choice < 0.7:
                head = request("GET", "/half-head")
                await conn.send(head[:rng.randint(1, len(head) - 3)])
            else:
                head = request("POST", "/", headers=["Content-Length: 1000"], length=False)
                await conn.send(head + b"a" * 500)
            kind.requests += 1
            began = time.monotonic()
            closed = asyncio.ensure_future(conn.until_closed(REQUEST_TIMEOUT + 20))
            stopped = asyncio.ensure_future(stop.wait())
            await asyncio.wait([closed, stopped], return_when=asyncio.FIRST_COMPLETED)
            if not closed.done():
                closed.cancel()
                return "cut"
            stopped.cancel()
            rest = closed.result()  # a Fault when it outlives the timeout by 20 s
            took = time.monotonic() - began
            if rest:
                raise Fault("bytes came back: %r" % rest[:60])
            if took < REQUEST_TIMEOUT - 3:
                raise Fault("closed after %.1f s, before the %d s timeout" % (took, REQUEST_TIMEOUT))
        finally:
            conn.close()

    async def i_kept_alive(self, kind, stop):
        """A kept-alive connection idle between two GETs for up to 100 s: kept open."""
        conn = await Conn.open(self.port)
        try:
            await self.get(conn, kind)
            hold = self.rng.uniform(5, 100)
            try:
                await asyncio.wait_for(stop.wait(), hold)
                return "cut"
            except asyncio.TimeoutError:
                pass
            if not await conn.quiet(0.05):
                raise Fault("closed while idle for %.0f s" % hold)
            await self.get(conn, kind)
        finally:
            conn.close()

    # ----------------------------------------------------------------------- driving --

    CLIENTS = [  # (name, method, weight)
        ("GET keep-alive", "c_get_keepalive", 10),
        ("GET new connection", "c_get_new", 8),
        ("POST keep-alive", "c_post_keepalive", 10),
        ("POST new connection", "c_post_new", 8),
        ("other methods", "c_other_method", 2),
        ("pipelined", "c_pipelined", 8),
        ("garbage", "c_garbage", 4),
        ("big header", "c_big_header", 2),
        ("byte at a time", "c_byte_at_a_time", 2),
        ("reset mid-body", "c_reset_mid_body", 3),
        ("GET then gone", "c_get_left", 2),
        ("8 MiB body", "c_big_body", 1),
        ("upgrade, raw echo", "c_upgrade_raw", 3),
        ("upgrade, WebSocket", "c_upgrade_ws", 3),
        ("slow reader", "c_slow_reader", 1),
    ]
    IDLE = [("idle, request stalled", "i_fresh", 1), ("idle keep-alive", "i_kept_alive", 1)]

    async def run_one(self, name, method, *extra):
        kind = self.kind(name)
        kind.clients += 1
        began = time.monotonic()
        try:
            result = await asyncio.wait_for(getattr(self, method)(kind, *extra),
                                            CLIENT_TIMEOUT if not extra else None)
            if result == "cut":
                kind.cut += 1
                return
            kind.ok += 1
        except Fault as e:
            kind.failed += 1
            self.fault(kind, str(e))
        except asyncio.TimeoutError:
            kind.failed += 1
            self.fault(kind, "client took more than %d s" % CLIENT_TIMEOUT)
        except (OSError, asyncio.IncompleteReadError) as e:
            kind.failed += 1
            self.fault(kind, "%s: %s" % (type(e).__name__, e))
        kind.slowest = max(kind.slowest, time.monotonic() - began)

    async def worker(self, stop, table):
        names = [c[0] for c in table]
        weights = [c[2] for c in table]
        methods = dict((c[0], c[1]) for c in table)
        while not stop.is_set() and self.proc.returncode is None:
            name = self.rng.choices(names, weights)[0]
            if table is self.IDLE:
                await self.run_one(name, methods[name], stop)
            else:
                await self.run_one(name, methods[name])

    async def phase(self, seconds):
        stop = asyncio.Event()
        tasks = [asyncio.ensure_future(self.worker(stop, self.CLIENTS)) for _ in range(self.args.clients)]
        tasks += [asyncio.ensure_future(self.worker(stop, self.IDLE)) for _ in range(self.args.idle)]
        exited = asyncio.ensure_future(self.proc.wait())
        await asyncio.wait([exited], timeout=seconds)
        stop.set()
        await asyncio.wait(tasks)
        if not exited.done():
            exited.cancel()

    # ------------------------------------------------------------------ the program --

    def usage(self):
        pid = self.proc.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, AttributeError):
            return None
        return rss, fds

    async def sample(self):
        """Takes the resident memory and descriptors twice a second for their peaks, and shows
        them once a minute with the requests so far."""
        began = time.monotonic()
        shown = began
        while self.proc.returncode is None:
            usage = self.usage()
            if usage:
                self.peak_rss = max(self.peak_rss, usage[0])
                self.peak_fds = max(self.peak_fds, usage[1])
                if time.monotonic() - shown >= 60:
                    shown = time.monotonic()
                    print("soak: %4.0f s, %d requests, %d faults, RSS %d KiB, %d fds" % (
                        shown - began, sum(k.requests for k in self.kinds.values()),
                        len(self.faults), *usage), flush=True)
            await asyncio.sleep(0.5)

    async def settle(self, fds_goal):
        """Waits for the connections to be gone: descriptors down to fds_goal, or unchanged for
        12 s (longer than the program keeps a closed connection whose answer is pending), at
        most 45 s; then a little more. Gives the resident memory and descriptors."""
        deadline = time.monotonic() + 45
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            usage = self.usage()
            if usage is None or usage[1] <= fds_goal:
                break
            if usage[1] != last:
                last, since = usage[1], time.monotonic()
            elif time.monotonic() - since >= 12:
                break
            await asyncio.sleep(0.25)
        await asyncio.sleep(2)
        return self.usage() or (0, 0)

    async def read_stdout(self):
        """Counts the program's output lines by kind, reading as fast as they come so the
        program never waits on its standard output."""
        start = b""  # the first bytes of the line being read
        at_line_start = True
        stream = self.proc.stdout
        while True:
            chunk = await stream.read(1 << 20)
            if not chunk:
                break
            pos = 0
            while pos < len(chunk):
                nl = chunk.find(b"\n", pos)
                piece = chunk[pos:] if nl < 0 else chunk[pos:nl]
                if len(start) < 64:
                    start += piece[:64 - len(start)]
                if nl < 0:
                    break
                self.classify(start)
                start = b""
                pos = nl + 1

    def classify(self, start):
        if start == b"":
            self.out["empty"] += 1
        elif start.startswith(b" > [http,#") and b",OnParseError]" in start:
            self.out["parse error"] += 1
        elif start.startswith(b" > [http,#") and b",OnReceive]" in start:
            self.out["raw echo"] += 1
        elif re.match(rb"quillmere: \d+ lines? dropped", start):
            # The program drops a line that does not fit its output queue (an 8 MiB message
            # finds it full now and then) and then says how many it dropped.
            self.out["dropped-lines notice"] += 1
            self.out["dropped"] += int(start.split(b" ")[1])
        else:
            self.out["message"] += 1

    async def run(self):
        args = self.args
        self.pieces = Pieces(self.rng)
        self.big = [big_body(self.rng, self.pieces.body) for _ in range(2)]

        def die_with_parent():
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: no program outlives the soak

        # glibc raises its mmap threshold to the size of the largest block freed, after which
        # freed 8 MiB bodies stay in its heaps for reuse and the resident memory says little
        # about what is live. A fixed threshold hands every large block back when it is freed.
        env = dict(os.environ)
        if args.mmap_threshold:
            env["MALLOC_MMAP_THRESHOLD_"] = str(args.mmap_threshold)
        stderr_path = os.path.join(args.log_dir, "stderr.txt")
        with open(stderr_path, "wb") as stderr:
            self.proc = await asyncio.create_subprocess_exec(
                args.program, "--headless", "--bind", "127.0.0.1", "--port", "0",
                "--clock-url", args.clock_url, "--log-dir", args.log_dir,
                stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE, stderr=stderr,
                env=env, preexec_fn=die_with_parent, limit=1 << 20)
        reader = asyncio.ensure_future(self.read_stdout())
        try:
            return await self.drive(stderr_path, reader)
        finally:
            if self.proc.returncode is None:
                self.proc.kill()
                await self.proc.wait()

    async def drive(self, stderr_path, reader):
        args = self.args
        for _ in range(200):
            with open(stderr_path, "rb") as f:
                m = re.search(rb"listening on [^\n]*:(\d+)\n", f.read())
            if m or self.proc.returncode is not None:
                break
            await asyncio.sleep(0.05)
        if not m:
            print("soak: the program did not start", file=sys.stderr)
            return 1
        self.port = int(m.group(1))
        print("soak: program %d listening on 127.0.0.1:%d; %d s (%d s warm-up), %d clients, "
              "%d idle, seed %d" % (self.proc.pid, self.port, args.seconds, args.warmup,
                                   args.clients, args.idle, args.seed), flush=True)
        sampler = asyncio.ensure_future(self.sample())
        start = self.usage()
        began = time.monotonic()

        await self.phase(args.warmup)
        warm = await self.settle(start[1])
        print("soak: warm-up done after %.0f s: RSS %d KiB, %d fds" % (
            time.monotonic() - began, *warm), flush=True)
        await self.phase(max(0, args.seconds - args.warmup))
        crashed = self.proc.returncode is not None
        end = await self.settle(warm[1]) if not crashed else (0, 0)
        load_seconds = time.monotonic() - began

        # A few idle connections are open when the stop signal comes, as in real use.
        idle = []
        exit_code, exit_seconds = self.proc.returncode, 0.0
        if not crashed:
            kind = self.kind("open at the stop signal")
            for i in range(6):
                kind.clients += 1
                try:
                    conn = await Conn.open(self.port)
                    idle.append(conn)
                    if i % 2:
                        await self.get(conn, kind)  # then kept alive, idle
                    kind.ok += 1
                except (Fault, OSError) as e:
                    kind.failed += 1
                    self.fault(kind, str(e))
            stopped = time.monotonic()
            self.proc.send_signal(signal.SIGTERM)
            try:
                exit_code = await asyncio.wait_for(self.proc.wait(), 30)
            except asyncio.TimeoutError:
                self.proc.kill()
                exit_code = "killed after 30 s"
            exit_seconds = time.monotonic() - stopped
        for conn in idle:
            conn.close()
        await asyncio.wait_for(reader, 10)
        sampler.cancel()
        try:
            clock = json.load(urllib.request.urlopen(args.clock_url + "stats", timeout=5))
        except OSError:
            clock = {}
        with open(stderr_path, "rb") as f:
            stderr_lines = [l for l in f.read().decode("utf-8", "replace").splitlines()
                            if "listening on" not in l]
        return self.report(start, warm, end, crashed, exit_code, exit_seconds, load_seconds,
                           clock, stderr_lines)

    # ------------------------------------------------------------------------ checks --

    def check_run_log(self):
        """Each line is digits, "=", a message this soak sent as a GET, CR LF; answered GETs and
        GETs whose client left with a FIN have exactly one line, reset ones at most one,
        requests pipelined after a connection's last none."""
        path = os.path.join(self.args.log_dir, RUN_LOG_NAME)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = b""
        problems = []
        lines = data.split(b"\r\n")
        if lines[-1] != b"":
            problems.append("the run log ends in a torn line: %r" % lines[-1][:80])
        seen = collections.Counter()
        stamps = collections.Counter()
        bad = 0
        for line in lines[:-1]:
            m = re.fullmatch(rb"(\d+)=([^\r\n]*)", line)
            tag = m and m.group(2).rpartition(b"~")[2].decode("ascii", "replace")
            if not m or tag not in self.gets or self.gets[tag][0] != m.group(2):
                bad += 1
                if bad <= 5:
                    problems.append("torn or foreign run-log line: %r" % line[:100])
                continue
            seen[tag] += 1
            stamps["clock" if int(m.group(1)) == CLOCK_STAMP else "local"] += 1
        if bad > 5:
            problems.append("%d torn or foreign run-log lines in all" % bad)
        by_state = collections.defaultdict(lambda: [0, 0])  # state -> [GETs, logged]
        wrong = collections.Counter()
        for tag, (_, state) in self.gets.items():
            n = seen[tag]
            by_state[state][0] += 1
            by_state[state][1] += 1 if n else 0
            allowed = {"answered": (1,), "left": (1,), "reset": (0, 1), "refused": (0,),
                       "sent": (0, 1)}[state]
            if n not in allowed:
                wrong[state] += 1
                if sum(wrong.values()) <= 5:
                    problems.append("GET %s (%s) has %d run-log lines" % (tag, state, n))
        for state, n in wrong.items():
            problems.append("%d %s GETs with a wrong number of run-log lines" % (n, state))
        return len(lines) - 1, stamps, by_state, problems

    def report(self, start, warm, end, crashed, exit_code, exit_seconds, load_seconds, clock,
               stderr_lines):
        args = self.args
        failures = []
        print()
        requests = sum(k.requests for k in self.kinds.values())
        print("Quillmere soak: %.0f s of load (%d s warm-up), %d clients and %d idle sockets at "
              "once, seed %d, %d cores" % (load_seconds, args.warmup, args.clients, args.idle,
                                           args.seed, os.cpu_count()))
        print("%d requests, %.0f a second; glibc's mmap threshold %s" % (
            requests, requests / max(load_seconds, 1),
            "%d KiB" % (args.mmap_threshold // 1024) if args.mmap_threshold else "its default"))
        print()
        print("%-24s %8s %9s %8s %7s %5s %9s" % ("client kind", "clients", "requests", "ok",
                                               "failed", "cut", "slowest"))
        total = Kind("all")
        for kind in self.kinds.values():
            print("%-24s %8d %9d %8d %7d %5d %8.1fs" % (kind.name, kind.clients, kind.requests,
                                                       kind.ok, kind.failed, kind.cut, kind.slowest))
            for field in ("clients", "requests", "ok", "failed", "cut"):
                setattr(total, field, getattr(total, field) + getattr(kind, field))
        print("%-24s %8d %9d %8d %7d %5d" % ("all", total.clients, total.requests, total.ok,
                                             total.failed, total.cut))
        if self.faults:
            failures.append("%d clients got a wrong answer or none" % len(self.faults))
            print()
            print("first faults:")
            for text in self.faults[:15]:
                print("  " + text)

        lines, stamps, by_state, problems = self.check_run_log()
        print()
        print("run log: %d lines, %d stamped by the clock server, %d by the local clock" % (
            lines, stamps["clock"], stamps["local"]))
        for state, (n, logged) in sorted(by_state.items()):
            print("  GETs %-9s %7d, logged %d" % (state, n, logged))
        failures += problems

        print("pipelines with a request after the last: %d, their answers cut by a reset: %d" % (
            self.rude_tails, self.rude_cuts))
        print("standard output: %s" % ", ".join("%s %d" % kv for kv in sorted(self.out.items())))
        # Each other method gives an empty line, and nothing else does (a GET or POST whose
        # method or body the worker could not read would). Dropped lines may be any of them.
        dropped = self.out["dropped"]
        print("  expected: empty lines %d (other methods), parse errors %d to %d, less up to %d "
              "dropped" % (self.other_answered, self.parse_errors_sent,
                           self.parse_errors_sent + self.rude_tails, dropped))
        if not self.other_answered - dropped <= self.out["empty"] <= self.other_answered:
            failures.append("%d empty output lines, %d expected (other methods)" % (
                self.out["empty"], self.other_answered))
        if not (self.parse_errors_sent - dropped <= self.out["parse error"]
                <= self.parse_errors_sent + self.rude_tails):
            failures.append("%d parse-error lines, %d to %d expected" % (
                self.out["parse error"], self.parse_errors_sent,
                self.parse_errors_sent + self.rude_tails))
        print("clock server: %s" % ", ".join("%s %d" % kv for kv in sorted(clock.items())))
        if stderr_lines:
            print("standard error: %d lines besides the listening line:" % len(stderr_lines))
            for line in stderr_lines[:5]:
                print("  " + line)
            if any(re.search(r"run log|Sanitizer|runtime error", l) for l in stderr_lines):
                failures.append("warnings on standard error")

        print()
        print("%-12s %10s %15s %10s %10s" % ("", "start", "after warm-up", "peak", "end"))
        print("%-12s %10d %15d %10d %10d" % ("RSS KiB", start[0], warm[0], self.peak_rss, end[0]))
        print("%-12s %10d %15d %10d %10d" % ("open fds", start[1], warm[1], self.peak_fds, end[1]))
        rss_limit = warm[0] + max(args.rss_slack_kib, warm[0] // 10)
        if crashed:
            failures.append("the program ended by itself with status %s" % self.proc.returncode)
        else:
            if end[1] > warm[1]:
                failures.append("%d descriptors open at the end, %d after warm-up" % (end[1], warm[1]))
            if end[0] > rss_limit:
                failures.append("RSS %d KiB at the end, above %d KiB (after warm-up %d KiB)" % (
                    end[0], rss_limit, warm[0]))
            print("exit: status %s, %.2f s after SIGTERM" % (exit_code, exit_seconds))
            if exit_code != 0:
                failures.append("exit status %s after SIGTERM" % exit_code)
            elif exit_seconds > args.exit_limit:
                failures.append("exit took %.1f s after SIGTERM (limit %.0f s)" % (
                    exit_seconds, args.exit_limit))
        print()
        if failures:
            print("FAILED:")
            for text in failures:
                print("  " + text)
            return 1
        print("PASSED: every answer right, the run log whole, memory and descriptors back, clean exit")
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    clock = sub.add_parser("clock")
    clock.add_argument("--port", type=int, required=True)
    clock.add_argument("--seed", type=int, default=1)
    clock.add_argument("--slow-share", type=float, default=0.01)
    clock.add_argument("--stall-every", type=float, default=200)
    drive = sub.add_parser("drive")
    drive.add_argument("--program", required=True)
    drive.add_argument("--log-dir", required=True)
    drive.add_argument("--clock-url", required=True)
    drive.add_argument("--seconds", type=int, default=600)
    drive.add_argument("--warmup", type=int, default=None)
    drive.add_argument("--clients", type=int, default=16)
    drive.add_argument("--idle", type=int, default=6)
    drive.add_argument("--seed", type=int, default=None)
    drive.add_argument("--rss-slack-kib", type=int, default=16384)
    drive.add_argument("--exit-limit", type=float, default=2.0)
    drive.add_argument("--mmap-threshold", type=int, default=128 * 1024,
                       help="the program's MALLOC_MMAP_THRESHOLD_; 0 leaves glibc's default")
    args = parser.parse_args()
    if args.command == "clock":
        asyncio.run(run_clock(args))
        return 0
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    if args.warmup is None:
        args.warmup = min(60, args.seconds // 4)
    return asyncio.run(Soak(args).run())


if __name__ == "__main__":
    sys.exit(main())
