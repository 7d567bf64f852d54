import os

# Test-only entry points of the module (building output objects from core
# records, raising an internal failure); set before the module is imported.
os.environ.setdefault("TARNWICK_MESHER_TEST_HOOKS", "1")
