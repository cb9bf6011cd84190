"""An HTTP/2 front for the fault server (its --h2-front): TLS on a loopback
port of its own, HTTP/2 by ALPN (python3-h2 does the framing), every stream
sent on to the fault server as one HTTP/1.1 request on a connection of its
own, and the answer sent back on the stream as it comes, so that the fault
server's statuses, challenges, redirects, ranges, stalls and late answers
reach the client over HTTP/2. A connection that does not choose h2 is
relayed byte for byte.

What HTTP/2 cannot carry is sent the nearest way: an answer that is no
HTTP/1.x, or whose header cannot be parsed or is over 256 KiB, resets its
stream as malformed (PROTOCOL_ERROR); fields HTTP/2 can carry go as they
are, however wrong (a Content-Length that is no number, lengths that
differ); a body cut off before its Content-Length or its last chunk resets
the stream (INTERNAL_ERROR), as a connection broken off would end it."""
import asyncio
import ssl

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

import certs

# Header fields HTTP/2 does not carry (RFC 9113, 8.2.2).
HOP_BY_HOP = {b"connection", b"keep-alive", b"proxy-connection", b"transfer-encoding", b"upgrade", b"te"}
MAX_HEAD = 256 * 1024


class BadAnswer(Exception):
    pass


class Front:
    def __init__(self, backend_port):
        self.backend_port = backend_port

    async def handle(self, reader, writer):
        try:
            ssl_object = writer.get_extra_info("ssl_object")
            if ssl_object is None or ssl_object.selected_alpn_protocol() != "h2":
                await self.relay(reader, writer)
            else:
                await H2Session(self, reader, writer).run()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            writer.close()

    async def relay(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.backend_port)

        async def pump(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, ssl.SSLError):
                pass
            finally:
                try:
                    dst.write_eof()
                except (OSError, RuntimeError, NotImplementedError):
                    dst.close()

        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
        up_writer.close()


class H2Session:
    def __init__(self, front, reader, writer):
        self.front = front
        self.reader = reader
        self.writer = writer
        config = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                           validate_outbound_headers=False, normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.requests = {}   # stream id -> [headers, body]
        self.tasks = {}      # stream id -> its forwarding task
        self.window = asyncio.Condition()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.writer.write(data)

    async def run(self):
        self.conn.initiate_connection()
        self.flush()
        try:
            while data := await self.reader.read(65536):
                for event in self.conn.receive_data(data):
                    await self.on_event(event)
                self.flush()
                await self.writer.drain()
        finally:
            for task in self.tasks.values():
                task.cancel()

    async def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.requests[event.stream_id] = [event.headers, b""]
            if event.stream_ended is not None:
                self.dispatch(event.stream_id)
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id in self.requests:
                self.requests[event.stream_id][1] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id not in self.tasks:
                self.dispatch(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            task = self.tasks.pop(event.stream_id, None)
            if task is not None:
                task.cancel()
        if isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            async with self.window:
                self.window.notify_all()

    def dispatch(self, stream_id):
        headers, body = self.requests.pop(stream_id, (None, b""))
        if headers is not None:
            self.tasks[stream_id] = asyncio.ensure_future(self.forward(stream_id, headers, body))

    def reset(self, stream_id, code=h2.errors.ErrorCodes.INTERNAL_ERROR):
        try:
            self.conn.reset_stream(stream_id, code)
            self.flush()
        except h2.exceptions.ProtocolError:
            pass

    async def forward(self, stream_id, headers, body):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.front.backend_port,
                                                                 limit=MAX_HEAD)
        except OSError:
            self.reset(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
            return
        try:
            method = await self.send_request(up_writer, headers, body)
            await self.send_answer(stream_id, up_reader, method)
        except BadAnswer:
            self.reset(stream_id, h2.errors.ErrorCodes.PROTOCOL_ERROR)
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            self.reset(stream_id)
        except h2.exceptions.ProtocolError:
            pass
        finally:
            self.tasks.pop(stream_id, None)
            up_writer.close()

    async def send_request(self, up_writer, headers, body):
        fields = dict((k, v) for k, v in headers if k.startswith(b":"))
        method = fields.get(b":method", b"GET")
        lines = [method + b" " + fields.get(b":path", b"/") + b" HTTP/1.1",
                 b"Host: " + fields.get(b":authority", b"127.0.0.1")]
        for name, value in headers:
            if not name.startswith(b":") and name not in HOP_BY_HOP and name != b"host":
                lines.append(name + b": " + value)
        if body and not any(name == b"content-length" for name, _ in headers):
            lines.append(b"Content-Length: " + str(len(body)).encode())
        lines.append(b"Connection: close")
        up_writer.write(b"\r\n".join(lines) + b"\r\n\r\n" + body)
        await up_writer.drain()
        return method

    async def read_head(self, up_reader):
        try:
            head = await up_reader.readuntil(b"\r\n\r\n")
        except asyncio.LimitOverrunError:
            raise BadAnswer()  # a header over 256 KiB
        lines = head[:-4].split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit() or len(parts[1]) != 3:
            raise BadAnswer()
        fields = []
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip() or line[:1] in (b" ", b"\t"):
                raise BadAnswer()
            fields.append((name.lower(), value.strip()))
        return int(parts[1]), fields

    async def send_answer(self, stream_id, up_reader, method):
        status, fields = await self.read_head(up_reader)
        while 100 <= status < 200:
            status, fields = await self.read_head(up_reader)
        # Repeats of one length, as fields or as a list, are one length (as
        # the client takes them over HTTP/1.1); HTTP/2 allows one field.
        lengths = {item.strip() for k, v in fields if k == b"content-length" for item in v.split(b",")}
        if len(lengths) == 1:
            fields = [(k, v) for k, v in fields if k != b"content-length"] + [(b"content-length", next(iter(lengths)))]
        chunked = any(k == b"transfer-encoding" and b"chunked" in v.lower() for k, v in fields)
        out = [(b":status", str(status).encode())] + [(k, v) for k, v in fields if k not in HOP_BY_HOP]
        no_body = method == b"HEAD" or status in (204, 304)
        self.conn.send_headers(stream_id, out, end_stream=no_body)
        self.flush()
        if no_body:
            return
        if chunked:
            await self.send_chunked(stream_id, up_reader)
        elif len(lengths) == 1 and next(iter(lengths)).isdigit():
            left = int(next(iter(lengths)))
            while left > 0:
                data = await up_reader.read(min(left, 65536))
                if not data:
                    raise ConnectionResetError()  # short of its length: broken off
                left -= len(data)
                await self.send_data(stream_id, data)
            await self.end(stream_id)
        else:
            while data := await up_reader.read(65536):
                await self.send_data(stream_id, data)
            await self.end(stream_id)

    async def send_chunked(self, stream_id, up_reader):
        while True:
            size_line = await up_reader.readuntil(b"\r\n")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                break
            data = await up_reader.readexactly(size)
            await up_reader.readexactly(2)
            await self.send_data(stream_id, data)
        await self.end(stream_id)

    async def send_data(self, stream_id, data):
        while data:
            async with self.window:
                while self.conn.local_flow_control_window(stream_id) <= 0:
                    await self.window.wait()
            n = min(len(data), self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            self.conn.send_data(stream_id, data[:n])
            self.flush()
            await self.writer.drain()
            data = data[n:]

    async def end(self, stream_id):
        self.conn.end_stream(stream_id)
        self.flush()
        await self.writer.drain()


async def start(backend_port, tmp, ca_dir):
    """Starts the front on a new loopback port: (port, ca_file, listener)."""
    ca_file, cert, key = certs.make_certs(tmp, ca_dir=ca_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    front = Front(backend_port)
    listener = await asyncio.start_server(front.handle, "127.0.0.1", 0, ssl=context, backlog=512)
    return listener.sockets[0].getsockname()[1], ca_file, listener
