# A leak through a Python object: make_record's strings kept forever by a C-level reference
# that nothing drops (a reference count raised through the C API).
import ctypes


def make_record():
    record = "x" * 100000
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(record))


make_record()
print("went on")
