// A probe of the result type: a result dropped unread must not compile.
#include "kd/result.hpp"

kd::Result<int, kd::ErrorText> answer();

void drop() { answer(); }
