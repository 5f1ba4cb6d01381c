# The reference of bench/browser_upload.sh: a bare HTTP/1.1 sink on
# loopback that serves one page with a file chooser posting the chosen file
# as multipart/form-data (XMLHttpRequest, as the panel's page does) and
# writes each request body to a file, answering when it has all of it.
# What Chromium reaches against it is the browser's own ceiling here.
#
#   python3 bench/upload_sink.py <port file> <body file>
# Writes its port to <port file> once it listens.
import os
import socket
import sys
import threading

PAGE = b"""<!doctype html><title>sink</title><input type="file" id="file-upload-input">
<script>
document.getElementById('file-upload-input').addEventListener('change', (event) => {
  const form = new FormData();
  for (const file of event.target.files) form.append('file', file, file.name);
  const request = new XMLHttpRequest();
  request.open('POST', '/upload');
  request.upload.onprogress = () => {};
  request.send(form);
});
</script>"""

CHUNK = 1 << 20


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        got = conn.recv(65536)
        if not got:
            return None, b""
        head += got
    head, _, rest = head.partition(b"\r\n\r\n")
    return head, rest


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def serve(conn, body_path):
    head, rest = read_head(conn)
    if head is None:
        return
    if head.startswith(b"GET "):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(PAGE) + PAGE)
        return
    left = content_length(head) - len(rest)
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    with open(body_path, "wb") as out:
        out.write(rest)
        while left > 0:
            got = conn.recv_into(view[:min(left, CHUNK)])
            if got == 0:
                return
            out.write(view[:got])
            left -= got
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")


def main():
    port_file, body_path = sys.argv[1:3]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        # A thread each: a connection the browser opens ahead and leaves idle
        # must not hold up the upload's.
        threading.Thread(target=serve_and_close, args=(conn, body_path), daemon=True).start()


def serve_and_close(conn, body_path):
    with conn:
        serve(conn, body_path)


main()
