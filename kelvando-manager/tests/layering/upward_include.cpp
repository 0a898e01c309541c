// A probe of the library order: built against a lower library, its include of a higher library's header
// must fail.
#include KD_UPWARD_HEADER
