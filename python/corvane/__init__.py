"""corvane: HTTP/1.1 building blocks, a threaded static and handler server, and a
small blocking client, implemented in the native extension ``corvane._native``.

    from corvane import Response, Server

    def handler(request):
        return Response.text(200, f"hello from {request.path}\\n")

    with Server(".", port=8000, handler=handler) as server:
        ...  # serving on http://127.0.0.1:8000/ until the block ends
"""

from . import _native
from ._native import (
    BodyChunkIterator,
    ClientConfig,
    ClientError,
    ClientMethod,
    ClientRequest,
    ClientResponse,
    CorvaneError,
    HttpClient,
    LifecycleError,
    Request,
    RequestBody,
    RequestBodyCancelledError,
    RequestBodyConsumedError,
    RequestBodyDisconnectedError,
    RequestBodyError,
    RequestBodyIncompleteError,
    RequestBodyRejectedError,
    RequestBodyTimeoutError,
    RequestBodyTooLargeError,
    Response,
    Server,
    ServerBodySource,
    ServerRequestError,
    ServerSecureRoot,
    StaticPolicyWrapper,
    StaticResponder,
)

__all__ = [
    "_native",
    # server
    "Server",
    "Request",
    "Response",
    "RequestBody",
    "BodyChunkIterator",
    "StaticPolicyWrapper",
    "ServerSecureRoot",
    "StaticResponder",
    "ServerBodySource",
    "ServerRequestError",
    # client
    "HttpClient",
    "ClientConfig",
    "ClientRequest",
    "ClientResponse",
    "ClientMethod",
    "ClientError",
    # exceptions
    "CorvaneError",
    "LifecycleError",
    "RequestBodyError",
    "RequestBodyRejectedError",
    "RequestBodyTooLargeError",
    "RequestBodyTimeoutError",
    "RequestBodyDisconnectedError",
    "RequestBodyIncompleteError",
    "RequestBodyConsumedError",
    "RequestBodyCancelledError",
]
