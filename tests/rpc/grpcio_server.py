"""A Transfer service on Python's grpcio for the client's tests, without generated code.

Update answers a TransferResponse whose Total is the size of the request it received;
StringUpdate fails with INVALID_ARGUMENT and a message that needs percent-encoding. Prints
"port <n>" once it listens on 127.0.0.1 and serves until it is killed.
"""
from concurrent import futures

import grpc


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def update(request, context):
    # TransferResponse field 11 (Total), varint.
    return varint(11 << 3) + varint(len(request))


def string_update(request, context):
    context.abort(grpc.StatusCode.INVALID_ARGUMENT, "bad batch: 100% wrong\nsee é")


def main():
    handlers = {
        "Update": grpc.unary_unary_rpc_method_handler(update),
        "StringUpdate": grpc.unary_unary_rpc_method_handler(string_update),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers(
        (grpc.method_handlers_generic_handler("talvor3.Transfer", handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("port", port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
