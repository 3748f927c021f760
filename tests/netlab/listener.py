"""A fake camera service: listens on a port (backlog 4096), accepts and
closes at once. Prints "listening" once ready. Usage: listener.py PORT [ADDR...]"""
import selectors
import socket
import sys

port = int(sys.argv[1])
addresses = sys.argv[2:] or ["0.0.0.0"]
sel = selectors.DefaultSelector()
for a in addresses:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((a, port))
    s.listen(4096)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
print("listening", flush=True)
while True:
    for key, _ in sel.select():
        try:
            conn, _ = key.fileobj.accept()
            conn.close()
        except OSError:
            pass
