// The host's service objects as the camera plug-in sees them: the text object, the I/O mutex, the
// tick counter, the facade that makes dialog objects, the dialog object and its exchange object.
// The host owns the implementations; the plug-in receives them from the factory and calls them
// through these slots. Slot numbers count the virtual destructor as slot 0; "reserved" slots hold
// host operations the plug-in never calls and keep the later slots in place.
#pragma once

#include <cstdint>

namespace x2 {

// A service the plug-in stores and deletes but never calls.
class HostServiceInterface {
public:
    virtual ~HostServiceInterface() = default;
};

// A text the host hands in for the plug-in to fill.
class TextInterface {
public:
    virtual ~TextInterface() = default;
    // Slot 1: replaces the text (a copy is taken).
    virtual void setText(const char *text) = 0;
};

// The host's I/O mutex; recursive: the thread holding it may lock it again.
class IoMutexInterface : public HostServiceInterface {
public:
    // Slot 1, slot 2.
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// The host's millisecond counter; it wraps at 2^32, so only differences of readings count.
class TickCounterInterface : public HostServiceInterface {
public:
    // Slot 1.
    virtual uint32_t elapsedMs() = 0;
};

// The dialog's widgets, reached by widget name.
class DialogExchangeInterface {
public:
    virtual ~DialogExchangeInterface() = default;
    // Slot 1.
    virtual void setText(const char *widget, const char *text) = 0;
    // Slot 2: copies at most *capacity bytes of the widget's text into buffer.
    virtual void text(const char *widget, char *buffer, int *capacity) = 0;
    // Slot 3.
    virtual void setEnabled(const char *widget, const bool *enabled) = 0;
    virtual void reserved04() {}
    // Slot 5.
    virtual void setCurrentIndex(const char *widget, const int *index) = 0;
    // Slot 6: -1 for a list without a current item.
    virtual int currentIndex(const char *widget) = 0;
    virtual void reserved07() {}
    virtual void reserved08() {}
    // Slot 9: appends an item to a list widget.
    virtual void appendItem(const char *widget, const char *text) = 0;
    virtual void reserved10() {}
    virtual void reserved11() {}
    virtual void reserved12() {}
    virtual void reserved13() {}
    virtual void reserved14() {}
    virtual void reserved15() {}
    virtual void reserved16() {}
    // Slot 17: calls a widget method by name ("clear", "show", "hide"); result and argument
    // are unused by the plug-in, which passes null, a pointer to 0 and null.
    virtual void invokeMethod(const char *widget, const char *method, char *result, int *resultCapacity,
                              void *argument) = 0;
    virtual void reserved18() {}
    virtual void reserved19() {}
    virtual void reserved20() {}
    virtual void reserved21() {}
    // Slot 22: sets a numeric property ("maximum", "minimum", "singleStep", "value").
    virtual void setDoubleProperty(const char *widget, const char *property, const double *value) = 0;
};

// The dialog object the facade creates.
class DialogInterface {
public:
    virtual ~DialogInterface() = default;
    // Slot 1: loads the widget description; 0 on success.
    virtual int loadDescription(const char *fileName, const int *deviceKind, const int *instanceIndex) = 0;
    // Slot 2: the exchange object of the loaded dialog, or null.
    virtual DialogExchangeInterface *exchange() = 0;
    // Slot 3: runs the dialog modally; 0 when it ran, *accepted tells OK from Cancel.
    virtual int runModal(bool *accepted) = 0;
};

class X2GUIEventInterface;

// Command codes of the facade.
inline constexpr int kFacadeCreateDialog = 101;   // in: X2GUIEventInterface*, out: DialogInterface*
inline constexpr int kFacadeDestroyDialog = 102;  // in: none, out: the DialogInterface* to destroy

// The host facade: the plug-in only asks it for dialog objects.
class DialogFacadeInterface : public HostServiceInterface {
public:
    virtual void reserved01() {}
    virtual void reserved02() {}
    virtual void reserved03() {}
    virtual void reserved04() {}
    virtual void reserved05() {}
    virtual void reserved06() {}
    virtual void reserved07() {}
    virtual void reserved08() {}
    virtual void reserved09() {}
    virtual void reserved10() {}
    virtual void reserved11() {}
    virtual void reserved12() {}
    virtual void reserved13() {}
    virtual void reserved14() {}
    virtual void reserved15() {}
    virtual void reserved16() {}
    virtual void reserved17() {}
    virtual void reserved18() {}
    // Slot 19: runs a command; for kFacadeCreateDialog *output receives the dialog (or null).
    virtual int command(const int *code, void *input, void **output) = 0;
};

// Receives the dialog's widget events. This interface has no destructor slot: the host never
// deletes the plug-in through it.
class X2GUIEventInterface {
public:
    // Slot 0.
    virtual void uiEvent(DialogExchangeInterface *exchange, const char *event) = 0;

protected:
    ~X2GUIEventInterface() = default;
};

}  // namespace x2
