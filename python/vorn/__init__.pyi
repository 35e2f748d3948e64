from ._vorn import *
