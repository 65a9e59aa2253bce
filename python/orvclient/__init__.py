"""orvclient: the field-instrument client library from Python, on ctypes.

The library is found through the ORVCLIENT_LIBRARY environment variable, then beside this
package, then by the system loader.

    from orvclient import Client
    with Client.connect_tcp("127.0.0.1", 5555) as c:
        response = c.request(7, 3, b"hello", timeout=2)
        print(response.header.result, response.body)
"""
from . import fi
from .client import DEFAULT_LINK_TIME_MS, RESPONSE_BUFFER_SIZE, WAIT_FOREVER, Client
from .errors import (CreateFailed, Internal, LinkDown, LocalErrorResponse, NoResponse, NullArgument, OrvError,
                     OutOfRange, UnknownHandle, UnknownPort)
from .fi import FiHeader, GenericError, Message

__all__ = [
    "Client", "fi", "FiHeader", "GenericError", "Message", "OrvError", "NoResponse", "NullArgument", "UnknownHandle",
    "LinkDown", "OutOfRange", "LocalErrorResponse", "Internal", "CreateFailed", "UnknownPort",
    "DEFAULT_LINK_TIME_MS", "RESPONSE_BUFFER_SIZE", "WAIT_FOREVER",
]
