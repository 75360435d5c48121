// A dispatch object that takes and gives back every kind of value, for the
// bridge's tests, its fuzz target and its benchmark.
//   value (integer), text, flag (boolean), ratio (number): properties
//   add(n): adds to value and returns it      echo(x): returns x as it came
//   kind(x): "empty", "integer", "boolean", "number" or "text"
//   hex(s): the bytes of the text as received, in hexadecimal
//   count(...): the number of arguments       fail([code]): fails with code (E_FAIL)
//   pid(): the serving process
//   raise(code [, description [, source]]): fails with code, leaving error
//     information with the texts (empty when missing) on the calling thread
#pragma once

#include "ovcom/com.h"

namespace ovscript_test {

// A new object with one reference.
ov::com::IDispatch* NewTestObject();
// References held on objects made by NewTestObject, for leak checks.
long TestObjectReferences();

}  // namespace ovscript_test
