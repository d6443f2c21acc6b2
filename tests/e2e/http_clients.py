#!/usr/bin/env python3
"""Raw-socket clients for the HTTP end-to-end tests: each command talks to the
device as a player would and prints one line; the exit status says whether
what arrived was right."""
import socket
import struct
import sys
import time


def connect(host, port, timeout=10):
    s = socket.create_connection((host, int(port)), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_header(s, buf=b""):
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError("closed before the reply header")
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    return buf[:end].decode("latin-1"), buf[end:]


def read_exact(s, buf, n):
    while len(buf) < n:
        chunk = s.recv(65536)
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf[:n], buf[n:]


def content_length(header):
    for line in header.split("\r\n"):
        if line.lower().startswith("content-length:"):
            return int(line.split(":", 1)[1])
    return 0


def get(path):
    return ("GET %s HTTP/1.1\r\nHost: device\r\nUser-Agent: e2e\r\n\r\n" % path).encode()


def pipeline(host, port, *paths):
    """All requests in one segment; prints the status and body length of each reply, in order."""
    s = connect(host, port)
    s.sendall(b"".join(get(p) for p in paths))
    rest = b""
    out = []
    for _ in paths:
        header, rest = read_header(s, rest)
        body, rest = read_exact(s, rest, content_length(header))
        out.append("%s:%d" % (header.split(" ")[1], len(body)))
    print(" ".join(out))


def split_request(host, port, path):
    """One request sent a few bytes at a time; prints the status."""
    s = connect(host, port)
    data = get(path)
    for i in range(0, len(data), 5):
        s.sendall(data[i:i + 5])
        time.sleep(0.02)
    header, rest = read_header(s)
    print(header.split(" ")[1])


def status(host, port, path, raw=""):
    """The status code of a GET sent byte for byte ("raw": %00 in the path becomes a NUL byte)."""
    if raw:
        path = path.replace("%00", "\0")
    s = connect(host, port)
    s.sendall(b"GET " + path.encode("latin-1") + b" HTTP/1.1\r\nHost: device\r\n\r\n")
    header, rest = read_header(s)
    print(header.split(" ")[1])


def closed_within(s, seconds):
    s.settimeout(seconds)
    try:
        while s.recv(65536):
            pass
        return True
    except (socket.timeout, ConnectionResetError):
        return False


def upload_head(host, port, credentials, length="10000000"):
    """The header of a large multipart upload, without its body: prints the
    status of the reply (if any) and whether the server closed the connection."""
    s = connect(host, port)
    auth = ""
    if credentials:
        import base64
        auth = "Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()).decode()
    s.sendall(("POST /upload?id=5 HTTP/1.1\r\nHost: device\r\n%sContent-Type: multipart/form-data; "
               "boundary=----e2e\r\nContent-Length: %s\r\n\r\n" % (auth, length)).encode())
    s.settimeout(5)
    out = []
    try:
        header, rest = read_header(s)
        out.append(header.split(" ")[1])
        if closed_within(s, 2):
            out.append("closed")
    except (EOFError, ConnectionResetError):
        out.append("closed")
    print(" ".join(out))


def connection_field(header):
    said = [line.split(":", 1)[1].strip() for line in header.split("\r\n") if line.lower().startswith("connection:")]
    return ",".join(said) or "-"


def ends_after_reply(host, port, version, connection="", path="/index.html"):
    """One GET ("1.0" or "1.1", with a Connection field when given): prints the
    status, the reply's Connection field, and "closed" when end-of-file
    follows the whole reply within a second, else "open"."""
    s = connect(host, port)
    field = "Connection: %s\r\n" % connection if connection else ""
    s.sendall(("GET %s HTTP/%s\r\nHost: device\r\n%s\r\n" % (path, version, field)).encode())
    header, rest = read_header(s)
    read_exact(s, rest, content_length(header))
    print("%s %s %s" % (header.split(" ")[1], connection_field(header), "closed" if closed_within(s, 1) else "open"))


def refused_upload_then_get(host, port, credentials, origin=""):
    """A multipart POST refused on its header (its body never sent), then a GET
    on the same connection, as a browser does: prints the status and the
    Connection field of the refusal, and "closed" when end-of-file follows
    within a second, else "open" (the GET left waiting, or answered)."""
    import base64
    auth = "Authorization: Basic %s\r\n" % base64.b64encode(credentials.encode()).decode() if credentials else ""
    field = "Origin: %s\r\n" % origin if origin else ""
    s = connect(host, port)
    s.sendall(("POST /upload?id=5 HTTP/1.1\r\nHost: device\r\n%s%sContent-Type: multipart/form-data; "
               "boundary=----e2e\r\nContent-Length: 100000\r\n\r\n" % (auth, field)).encode())
    header, rest = read_header(s)
    read_exact(s, rest, content_length(header))
    try:
        s.sendall(get("/get_status").replace(b"\r\n\r\n", ("\r\n%s\r\n" % auth).encode(), 1))
    except (BrokenPipeError, ConnectionResetError):
        pass
    print("%s %s %s" % (header.split(" ")[1], connection_field(header), "closed" if closed_within(s, 1) else "open"))


def refused_upload_body(host, port, total, rate):
    """A multipart POST without the login whose whole body goes out, at `rate`
    bytes a second, before the reply is read, as a simple client sends it:
    prints "sent" once every byte went out ("broken" when a send failed), the
    status of the reply, and "closed" when end-of-file follows it."""
    total, rate = int(total), int(rate)
    s = connect(host, port)
    s.sendall(("POST /upload?id=5 HTTP/1.1\r\nHost: device\r\nContent-Type: multipart/form-data; "
               "boundary=----e2e\r\nContent-Length: %d\r\n\r\n" % total).encode())
    piece = b"x" * 65536
    sent, start, state = 0, time.monotonic(), "sent"
    try:
        while sent < total:
            n = min(len(piece), total - sent)
            s.sendall(piece[:n])
            sent += n
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    except (BrokenPipeError, ConnectionResetError):
        state = "broken after %d bytes" % sent
    header, rest = read_header(s)
    read_exact(s, rest, content_length(header))
    print("%s %s %s" % (state, header.split(" ")[1], "closed" if closed_within(s, 5) else "open"))


def urllib_get(url, path):
    """Python's urllib (which sends "Connection: close"): prints the number of
    bytes read and whether they equal the file at `path`."""
    import urllib.request
    with urllib.request.urlopen(url, timeout=20) as reply:
        body = reply.read()
    with open(path, "rb") as f:
        print("%d %s" % (len(body), "same" if body == f.read() else "different"))


def garbage(host, port):
    """Bytes that are no request: the server closes the connection."""
    s = connect(host, port)
    s.sendall(b"garbage\r\n\r\n")
    print("closed" if closed_within(s, 5) else "open")


def flv_tags(s, rest, count):
    """Reads the FLV file header and `count` tags: (type, first body byte, second body byte)."""
    head, rest = read_exact(s, rest, 13)
    if head[:3] != b"FLV":
        raise ValueError("no FLV file header: %r" % head[:3])
    tags = []
    for _ in range(count):
        tag_header, rest = read_exact(s, rest, 11)
        size = struct.unpack(">I", b"\0" + tag_header[1:4])[0]
        body, rest = read_exact(s, rest, size + 4)
        previous = struct.unpack(">I", body[size:])[0]
        if previous != size + 11:
            raise ValueError("PreviousTagSize %d for a tag of %d" % (previous, size + 11))
        tags.append((tag_header[0], body[0] if size else -1, body[1] if size > 1 else -1))
    return tags


def flv_join(host, port, path):
    """A client joining mid-stream: header tags first (script, AVC sequence
    header), then the first picture tag is a key frame."""
    s = connect(host, port)
    s.sendall(get(path))
    header, rest = read_header(s)
    if " 200 " not in header.split("\r\n")[0] or "video/flv" not in header:
        raise ValueError("reply header: %r" % header)
    tags = flv_tags(s, rest, 8)
    kinds = [t[0] for t in tags]
    if kinds[0] != 18:
        raise ValueError("first tag is not the script tag: %s" % kinds)
    sequence = [t for t in tags if t[0] == 9 and t[2] == 0]
    pictures = [t for t in tags if t[0] == 9 and t[2] == 1]
    if not sequence or not pictures:
        raise ValueError("no AVC sequence header or picture among %s" % tags)
    if tags.index(sequence[0]) > tags.index(pictures[0]):
        raise ValueError("a picture before the sequence header: %s" % tags)
    if pictures[0][1] >> 4 != 1:
        raise ValueError("the first picture is not a key frame: %s" % tags)
    print("flv ok: %d tags, first picture is a key frame" % len(tags))


def mjpeg(host, port, path, parts):
    """Parses `parts` parts of the multipart body with boundary mjpeg88888888."""
    s = connect(host, port)
    s.sendall(get(path))
    header, rest = read_header(s)
    if "multipart/x-mixed-replace;boundary=mjpeg88888888" not in header:
        raise ValueError("reply header: %r" % header)
    sizes = []
    for _ in range(int(parts)):
        part, rest = read_header(s, rest)
        lines = part.split("\r\n")
        if lines[0] != "--mjpeg88888888" or "Content-Type: image/jpeg" not in lines:
            raise ValueError("part header: %r" % part)
        picture, rest = read_exact(s, rest, content_length(part))
        if picture[:2] != b"\xff\xd8" or picture[-2:] != b"\xff\xd9":
            raise ValueError("part is not a JPEG picture")
        tail, rest = read_exact(s, rest, 2)
        if tail != b"\r\n":
            raise ValueError("no line end after the picture")
        sizes.append(len(picture))
    print("mjpeg ok: %d pictures, %d to %d bytes" % (len(sizes), min(sizes), max(sizes)))


def private(host, port, path, packets):
    """Reads `packets` private packets and checks their 16-byte headers."""
    s = connect(host, port)
    s.sendall(get(path))
    header, rest = read_header(s)
    first = header.split("\r\n")[0]
    if first != "HTTP/1.1 200 OK" or "Content-Length: 0\r\n" not in header:
        raise ValueError("reply header: %r" % header)
    types = {}
    last_video = -1
    keys = 0
    for _ in range(int(packets)):
        head, rest = read_exact(s, rest, 16)
        length, one, kind, index, flag, stamp = struct.unpack("<IBBBBQ", head)
        if one != 1 or length < 16 or kind not in (100, 101, 110, 111, 112, 113, 114, 115):
            raise ValueError("bad packet header %r" % head)
        payload, rest = read_exact(s, rest, length - 16)
        if kind in (100, 101):
            if flag not in (0, 1) or payload[:3] not in (b"\0\0\1", b"\0\0\0"):
                raise ValueError("video packet: kind %d, payload %r" % (flag, payload[:4]))
            if stamp < last_video:
                raise ValueError("video time goes back: %d after %d" % (stamp, last_video))
            last_video = stamp
            keys += flag
        types[kind] = types.get(kind, 0) + 1
        types.setdefault("index", set()).add(index)
    indexes = types.pop("index")
    print("private ok: types %s, stream %s, %d key frames" % (sorted(types.items()), sorted(indexes), keys))


def segments_in_order(log, prefix):
    """The segment requests in the daemon's log are consecutive, none skipped or asked twice.
    A line may begin with the first part of a libav message (printed in parts on stderr)."""
    numbers = []
    for line in open(log, encoding="latin-1"):
        line = line.strip()
        at = line.find("get:")
        if at >= 0 and prefix in line[at:] and line.endswith(".ts"):
            numbers.append(int(line[line.rindex("_") + 1:-3]))
    if len(numbers) < 3:
        raise ValueError("only %d segments asked for: %s" % (len(numbers), numbers))
    for a, b in zip(numbers, numbers[1:]):
        if b != a + 1:
            raise ValueError("segments out of order: %s" % numbers)
    print("hls ok: segments %d to %d in order" % (numbers[0], numbers[-1]))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    try:
        {"status": status, "upload_head": upload_head, "garbage": garbage, "ends_after_reply": ends_after_reply,
         "refused_upload_then_get": refused_upload_then_get, "refused_upload_body": refused_upload_body,
         "urllib": urllib_get, "pipeline": pipeline,
         "split": split_request, "flv": flv_join, "mjpeg": mjpeg, "private": private,
         "segments": segments_in_order}[command](*args)
    except Exception as error:  # one line for the test's log
        print("%s failed: %s" % (command, error))
        sys.exit(1)
