/*
 * Implements a small class around one int, plus free functions; FIXTURE_ macros choose which
 * definitions exist.
 */
#include "Widget.h"

namespace CrvHxAbiFixture {

Widget::Widget() : current(1) {}

// Being out of line, this anchors the vtable here under the Itanium ABI.
Widget::~Widget() = default;

int Widget::value() const {
    return current;
}

#if defined(FIXTURE_ADDED_METHOD)
int Widget::twice() const {
    return 2 * current;
}
#endif

int valueOf(const Widget& widget) {
    return widget.value();
}

#if !defined(FIXTURE_REMOVED)
int identity(int value) {
    return value;
}
#endif

#if defined(FIXTURE_ADDED_FUNCTION)
int successor(int value) {
    return value + 1;
}
#endif

} // namespace CrvHxAbiFixture
