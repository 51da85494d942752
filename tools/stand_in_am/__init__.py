"""Stand-in Authorization Manager for tests and the demo."""
from .pki import Authority, Issued, self_signed  # noqa: F401
from .server import ROUTES, StandInAM, wait_port  # noqa: F401
