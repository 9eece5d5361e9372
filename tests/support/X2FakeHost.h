// A scripted host for the camera plug-in: text objects, a counting recursive mutex, a tick counter
// on a controllable clock, a dialog facade with its dialog and exchange object, and a temporary
// home for the settings file. Header-only, so that tests loading the shared library use it too.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x2/X2DriverInterfaces.h"

namespace x2fake {

// Records which service objects were deleted, in order.
using DeletionLog = std::vector<std::string>;

class FakeText : public x2::TextInterface {
public:
    void setText(const char *text) override {
        value = text ? text : "<null>";
        ++sets;
    }
    std::string value;
    int sets = 0;
};

class FakeService : public x2::HostServiceInterface {
public:
    FakeService(DeletionLog *log, std::string name) : log_(log), name_(std::move(name)) {}
    ~FakeService() override {
        if (log_) log_->push_back(name_);
    }

private:
    DeletionLog *log_;
    std::string name_;
};

class CountingMutex : public x2::IoMutexInterface {
public:
    explicit CountingMutex(DeletionLog *log = nullptr) : log_(log) {}
    ~CountingMutex() override {
        if (log_) log_->push_back("mutex");
    }
    void lock() override {
        m_.lock();
        ++locks;
        ++depth;
        if (depth > maxDepth) maxDepth = depth;
    }
    void unlock() override {
        --depth;
        ++unlocks;
        m_.unlock();
    }
    int locks = 0, unlocks = 0, depth = 0, maxDepth = 0;

private:
    std::recursive_mutex m_;
    DeletionLog *log_;
};

// Every reading advances the clock by `step` ms after returning the current time.
class ManualTicks : public x2::TickCounterInterface {
public:
    explicit ManualTicks(DeletionLog *log = nullptr) : log_(log) {}
    ~ManualTicks() override {
        if (log_) log_->push_back("ticks");
    }
    uint32_t elapsedMs() override {
        ++reads;
        last = now;
        now += step;
        return last;
    }
    uint32_t now = 0;
    uint32_t last = 0;  // the value the latest reading returned
    uint32_t step = 0;
    int reads = 0;

private:
    DeletionLog *log_;
};

// A tick counter for runs against real cameras. On real time it counts milliseconds of the steady
// clock; otherwise every reading advances it by `step` ms after returning the current time. Each
// reading is kept with the instant it was taken, so that what a device saw can be placed on the
// host's clock.
class HostClock : public x2::TickCounterInterface {
public:
    using Instant = std::chrono::steady_clock::time_point;
    struct Reading {
        Instant at;
        uint32_t value;
    };

    explicit HostClock(bool realTime, uint32_t step = 1) : realTime_(realTime), step_(step) {}
    uint32_t elapsedMs() override {
        std::lock_guard<std::mutex> lk(m_);
        const Instant now = std::chrono::steady_clock::now();
        uint32_t value = now_;
        if (realTime_)
            value = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
        else
            now_ += step_;
        readings_.push_back({now, value});
        return value;
    }
    // The host's time at an instant: the last reading taken at or before it (none before the first).
    std::optional<uint32_t> At(Instant instant) const {
        std::lock_guard<std::mutex> lk(m_);
        std::optional<uint32_t> value;
        for (const Reading &r : readings_) {
            if (r.at > instant) break;
            value = r.value;
        }
        return value;
    }
    // The value of the first reading kept (none before it).
    std::optional<uint32_t> First() const {
        std::lock_guard<std::mutex> lk(m_);
        if (readings_.empty()) return std::nullopt;
        return readings_.front().value;
    }
    void ClearReadings() {
        std::lock_guard<std::mutex> lk(m_);
        readings_.clear();
    }

private:
    mutable std::mutex m_;
    const bool realTime_;
    const uint32_t step_;
    const Instant start_ = std::chrono::steady_clock::now();
    uint32_t now_ = 0;
    std::vector<Reading> readings_;
};

// The dialog's widgets as plain state.
class FakeExchange : public x2::DialogExchangeInterface {
public:
    struct Widget {
        std::string text;
        std::vector<std::string> items;
        int index = -1;
        bool enabled = true;
        std::map<std::string, double> properties;
        std::vector<std::string> methods;
    };

    void setText(const char *widget, const char *text) override { widgets[widget].text = text ? text : ""; }
    void text(const char *widget, char *buffer, int *capacity) override {
        const std::string &t = widgets[widget].text;
        const size_t n = std::min(t.size(), static_cast<size_t>(*capacity));
        t.copy(buffer, n);
        if (n < static_cast<size_t>(*capacity)) buffer[n] = '\0';
    }
    void setEnabled(const char *widget, const bool *enabled) override { widgets[widget].enabled = *enabled; }
    void setCurrentIndex(const char *widget, const int *index) override {
        widgets[widget].index = *index;
        if (onIndexSet) onIndexSet(widget);
    }
    int currentIndex(const char *widget) override { return widgets[widget].index; }
    void appendItem(const char *widget, const char *text) override { widgets[widget].items.emplace_back(text); }
    void invokeMethod(const char *widget, const char *method, char *, int *, void *) override {
        Widget &w = widgets[widget];
        w.methods.emplace_back(method);
        if (std::string(method) == "clear") {
            w.items.clear();
            w.index = -1;
        }
    }
    void setDoubleProperty(const char *widget, const char *property, const double *value) override {
        widgets[widget].properties[property] = *value;
    }

    std::map<std::string, Widget> widgets;
    // Called after a current index was set, as a host that reports index changes would.
    std::function<void(const std::string &widget)> onIndexSet;
};

class FakeDialog : public x2::DialogInterface {
public:
    int loadDescription(const char *fileName, const int *deviceKind, const int *instanceIndex) override {
        loadedFile = fileName;
        loadedKind = *deviceKind;
        loadedInstance = *instanceIndex;
        return loadResult;
    }
    x2::DialogExchangeInterface *exchange() override { return hasExchange ? &ui : nullptr; }
    int runModal(bool *accepted) override {
        ++runs;
        if (runResult == 0 && onRun) onRun(ui);
        *accepted = accept;
        return runResult;
    }

    FakeExchange ui;
    bool hasExchange = true;
    int loadResult = 0;
    int runResult = 0;
    bool accept = true;
    std::function<void(FakeExchange &)> onRun;  // the user's actions while the dialog runs
    std::string loadedFile;
    int loadedKind = 0, loadedInstance = 0, runs = 0;
};

// Hands out `dialog` for create requests after `nullAnswers` empty answers.
class FakeFacade : public x2::DialogFacadeInterface {
public:
    explicit FakeFacade(DeletionLog *log = nullptr) : log_(log) {}
    ~FakeFacade() override {
        if (log_) log_->push_back("facade");
    }
    int command(const int *code, void *input, void **output) override {
        if (*code == x2::kFacadeCreateDialog) {
            ++creates;
            events = static_cast<x2::X2GUIEventInterface *>(input);
            *output = nullAnswers-- > 0 ? nullptr : dialog.get();
        } else if (*code == x2::kFacadeDestroyDialog) {
            ++destroys;
            destroyed = *output;
        }
        return 0;
    }

    std::unique_ptr<FakeDialog> dialog = std::make_unique<FakeDialog>();
    int nullAnswers = 0;
    int creates = 0, destroys = 0;
    void *destroyed = nullptr;
    x2::X2GUIEventInterface *events = nullptr;

private:
    DeletionLog *log_;
};

// Points every user folder at a fresh temporary folder for the life of the object.
class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "x2home.XXXXXX").string();
        root_ = mkdtemp(pattern.data()) ? pattern : std::string();
        for (const char *name : {"HOME", "APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"}) {
            const char *old = std::getenv(name);
            saved_.emplace_back(name, old ? std::make_unique<std::string>(old) : nullptr);
        }
        setenv("HOME", root_.c_str(), 1);
        setenv("APPDATA", (root_ + "/appdata").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (root_ + "/Documents").c_str(), 1);
    }
    ~TempHome() {
        for (auto &[name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    const std::string &root() const { return root_; }
    std::string settingsFolder() const { return root_ + "/Documents/QVX"; }
    std::string settingsFile() const { return settingsFolder() + "/X2ORQconfig.xml"; }

private:
    std::string root_;
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
};

}  // namespace x2fake
