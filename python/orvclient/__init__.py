"""orvclient: the field-instrument client library from Python, on ctypes.

The library is the copy inside this package when it has one (a wheel carries it), else
the file the ORVCLIENT_LIBRARY environment variable names, else the system loader's;
orvclient.library_path() loads it and says which.

    from orvclient import Client
    with Client.connect_tcp("127.0.0.1", 5555) as c:
        response = c.request(7, 3, b"hello", timeout=2)
        print(response.header.result, response.body)
"""
from . import fi
from ._library import library_path
from .client import DEFAULT_LINK_TIME_MS, RESPONSE_BUFFER_SIZE, WAIT_FOREVER, Client
from .errors import (CreateFailed, Internal, LinkDown, LocalErrorResponse, NoResponse, NullArgument, OrvError,
                     OutOfRange, UnknownHandle, UnknownPort, WrongThread, result_name)
from .fi import FiHeader, GenericError, Message

#: The package's version, the library's (ORVCLIENT_VERSION_STRING).
__version__ = "0.1.0"

__all__ = [
    "__version__", "library_path", "result_name",
    "Client", "fi", "FiHeader", "GenericError", "Message", "OrvError", "NoResponse", "NullArgument", "UnknownHandle",
    "LinkDown", "OutOfRange", "LocalErrorResponse", "Internal", "CreateFailed", "WrongThread", "UnknownPort",
    "DEFAULT_LINK_TIME_MS", "RESPONSE_BUFFER_SIZE", "WAIT_FOREVER",
]
