#pragma once

// A small library whose variants make the ABI changes the ABI check must
// tell apart (see check_abi_policy.cmake): the public header of the fixture.
// Everything it declares is exported (built without hidden visibility).

namespace CrvHxAbiFixture {

class Widget {
public:
    Widget();
    virtual ~Widget();
    int value() const;
#if defined(FIXTURE_ADDED_METHOD)
    int twice() const;
#endif

private:
    int current;
#if defined(FIXTURE_LAYOUT)
    long extra = 0;
#endif
};

int valueOf(const Widget& widget);
#if !defined(FIXTURE_REMOVED)
int identity(int value);
#endif
#if defined(FIXTURE_ADDED_FUNCTION)
int successor(int value);
#endif

} // namespace CrvHxAbiFixture
