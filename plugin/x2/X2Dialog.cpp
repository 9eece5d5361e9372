// X2Camera: the settings dialog ("ORQ.ui") and its widget events. Both run without the host's I/O
// mutex; they call the exported interface directly.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/x2/X2Camera.h"
#include "sdk/core/Log.h"

namespace orq::x2 {

namespace {

// These names must match the widgets in "ORQ.ui". The event names compared in uiEvent contain the
// combo box names, so a renamed widget has to be changed in both places.
constexpr const char *kCameraCombo = "comboBox";
constexpr const char *kImageTypeCombo = "comboBox_2";
constexpr const char *kControlCombo = "comboBox_3";
constexpr const char *kSpinBox = "spinBox";
constexpr const char *kRangeLabel = "label_2";
constexpr const char *kConnectionLabel = "label_3";
constexpr const char *kWarningLabel = "label_4";

// Event texts are at most this long; a longer text is cut, and then matches no event name.
constexpr size_t kEventTextSize = 256;

// Stops at the first character that is not part of a whole number, so "12.0" gives 12; empty text
// gives 0. Larger numbers saturate at the int limits.
int ParseDecimalText(const char *text) {
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool NameContains(const ORQCameraInfo &record, const char *part) {
    // The length is bounded by the field size because a name that fills the whole field has no
    // terminator.
    const std::string name(record.Name, strnlen(record.Name, sizeof record.Name));
    return name.find(part) != std::string::npos;
}

// Destroys the host's dialog object through the facade.
void DestroyDialog(::x2::DialogFacadeInterface *facade, ::x2::DialogInterface *dialog) {
    const int code = ::x2::kFacadeDestroyDialog;
    // The facade gets the address of this local copy, so the caller's own pointer is not cleared
    // and must not be used afterwards.
    void *object = dialog;
    facade->command(&code, nullptr, &object);
}

}  // namespace

void X2Camera::InvokeWidget(::x2::DialogExchangeInterface *exchange, const char *widget, const char *method) {
    int zero = 0;
    exchange->invokeMethod(widget, method, nullptr, &zero, nullptr);
}

void X2Camera::ReadSpinBoxValue(::x2::DialogExchangeInterface *exchange) {
    // An index of -1 means that no control has been shown yet, so the spin box text belongs to no
    // table entry.
    if (dialogControlIndex_ < 0 || dialogControlIndex_ >= kMaxControls) return;
    char text[64] = {};
    int capacity = sizeof text;
    exchange->text(kSpinBox, text, &capacity);
    text[sizeof text - 1] = '\0';
    dialogControls_[dialogControlIndex_].value = ParseDecimalText(text);
}

// Creates the dialog, fills only the camera list and runs it modally. The image types and controls
// are filled by OnCameraPicked, reached through uiEvent, and edits collect in dialogControls_. On
// OK they are copied to appliedControls_, saved, and sent to the camera if it is linked; on cancel
// the applied values stay as they were.
int X2Camera::runSettingsDialog() {
    const int n = sdk_->GetNumOfConnectedCameras();
    if (n < 1) return ::x2::kErrNotLinked;
    if (linked_ && !HasControls(CameraId())) return ::x2::kErrNotLinked;

    void *events = nullptr;
    queryInterface(::x2::kX2GUIEventInterfaceName, &events);
    ::x2::DialogInterface *dialog = nullptr;
    // A second attempt is made when the first yields no dialog. Without a facade the loop never
    // runs and the method ends with kErrNoDialog.
    for (int attempt = 0; attempt < 2 && !dialog && facade_; ++attempt) {
        const int code = ::x2::kFacadeCreateDialog;
        void *object = nullptr;
        facade_->command(&code, events, &object);
        dialog = static_cast<::x2::DialogInterface *>(object);
    }
    if (!dialog) return ::x2::kErrNoDialog;

    const int kind = kDeviceKindCamera;
    // From here on every way out has to destroy the dialog, including the early returns.
    if (const int rc = dialog->loadDescription("ORQ.ui", &kind, &instanceIndex_); rc != 0) {
        DestroyDialog(facade_, dialog);
        return rc;
    }
    ::x2::DialogExchangeInterface *exchange = dialog->exchange();
    if (!exchange) {
        DestroyDialog(facade_, dialog);
        return ::x2::kErrNoDialog;
    }

    // Forgets the control shown in an earlier dialog; otherwise the first ShowControlInDialog
    // would store the new spin box's initial text in that old entry.
    dialogControlIndex_ = -1;
    InvokeWidget(exchange, kCameraCombo, "clear");
    // When linked, the connected camera is selected; otherwise the first one that is not already
    // open. With camera 0 open and cameras 1 and 2 free, the selection is 1.
    int selection = -1;
    for (int i = 0; i < n; ++i) {
        ORQCameraInfo info{};
        sdk_->GetCameraProperty(&info, i);
        char item[128];
        // The parenthesis is left open so that " opened" can go inside it, as in "name (ID 2
        // opened)".
        std::snprintf(item, sizeof item, "%.*s (ID %d", static_cast<int>(strnlen(info.Name, sizeof info.Name)),
                      info.Name, info.CameraID);
        std::string text = item;
        if (linked_) {
            if (info.CameraID == CameraId()) selection = i;
        } else if (HasControls(info.CameraID)) {
            text += " opened";
        } else if (selection < 0) {
            selection = i;
        }
        text += ")";
        exchange->appendItem(kCameraCombo, text.c_str());
    }
    // Index 0 is valid because at least one camera was counted above. It is used when, for
    // example, all cameras are already open.
    if (selection < 0) selection = 0;
    const bool enabled = !linked_;
    exchange->setEnabled(kCameraCombo, &enabled);
    exchange->setCurrentIndex(kCameraCombo, &selection);

    bool accepted = false;
    if (const int rc = dialog->runModal(&accepted); rc != 0) {
        if (!linked_) {
            // Only a camera this dialog opened is closed; one opened elsewhere stays open.
            if (dialogOpenedCameraId_ >= 0) CloseDialogCamera();
            else DeleteImgBuf();
            dialogOpenedCameraId_ = -1;
        }
        DestroyDialog(facade_, dialog);
        return rc;
    }
    if (accepted) {
        // An edited value normally reaches the table when another control is picked. The control
        // still on show has had no such event, so its text is read here, before the table is
        // copied.
        ReadSpinBoxValue(exchange);
        const int typeIndex = exchange->currentIndex(kImageTypeCombo);
        // The index refers to the list FillImageTypeCombo built. With nothing selected it is
        // negative and the image type stays as it was.
        if (typeIndex >= 0 && typeIndex < 8) imageType_ = imageTypeList_[typeIndex];
        const size_t nameLength = strnlen(record_.Name, sizeof record_.Name);
        std::memcpy(rememberedCameraName_, record_.Name, nameLength);
        // The destination needs one character more than the copied name for this terminator.
        rememberedCameraName_[nameLength] = '\0';
        // Set first, because the copy below takes its size from it.
        controlCount_ = dialogControlCount_;
        std::memcpy(appliedControls_, dialogControls_, sizeof(ControlEntry) * static_cast<size_t>(controlCount_));
        // While linked the camera list is locked to the connected camera, and the dialog camera ID
        // is whatever an earlier unlinked dialog left there.
        rememberedCameraId_ = linked_ ? CameraId() : dialogCameraId_;
        SaveCameraSettings(rememberedCameraName_);
        if (linked_) {
            ApplyControlTable();
            const Region r = CurrentRegion();
            // Only a changed type causes a new format call, and the current size and binning are
            // passed along unchanged.
            if (r.type != imageType_) SetImageFormat(r.width, r.height, r.bin, imageType_);
        }
    }
    // Runs after OK and after cancel alike. An ID of -1 means the dialog opened no camera, so one
    // that was already open elsewhere is left alone.
    if (!linked_ && dialogOpenedCameraId_ >= 0) {
        sdk_->CloseCamera(dialogOpenedCameraId_);
        dialogOpenedCameraId_ = -1;
    }
    DestroyDialog(facade_, dialog);
    return 0;
}

void X2Camera::uiEvent(::x2::DialogExchangeInterface *exchange, const char *event) {
    char text[kEventTextSize] = {};
    if (event) {
        // At most 255 characters are copied into a zeroed buffer, so the text is always
        // terminated. A null event leaves it empty and matches no name.
        const size_t n = strnlen(event, sizeof text - 1);
        std::memcpy(text, event, n);
    }
    LogPrint(-1, "X2Camera::uiEvent", "%s\n", text);
    if (!exchange) return;

    if (std::strcmp(text, "on_comboBox_currentIndexChanged") == 0) {
        OnCameraPicked(exchange);
    } else if (std::strcmp(text, "on_comboBox_3_currentIndexChanged") == 0) {
        const int i = exchange->currentIndex(kControlCombo);
        // A negative index or one past the table is ignored, so an event raised while the list has
        // no selection does nothing.
        if (i >= 0 && i < dialogControlCount_) ShowControlInDialog(exchange, dialogControls_[i].caps, i);
    } else if (std::strcmp(text, "on_comboBox_2_currentIndexChanged") == 0) {
        const int i = exchange->currentIndex(kImageTypeCombo);
        // RAW16 over USB 2 from this family is too slow to be useful: the label warns.
        const bool warn = i >= 0 && i < 8 && imageTypeList_[i] == RAW16 && NameContains(record_, "K07") &&
                          record_.IsUSB3Camera == 0;
        // The label is hidden in every other case, so the warning goes away when another type is
        // picked.
        InvokeWidget(exchange, kWarningLabel, warn ? "show" : "hide");
    }
}

// Brings the dialog in line with the chosen camera. A linked camera is read as it stands;
// otherwise the camera opened by an earlier pick is closed, the new one is opened, and its saved
// or first-use values go into the dialog table. The lists are refilled last, from that table and
// the type found.
void X2Camera::OnCameraPicked(::x2::DialogExchangeInterface *exchange) {
    int type = imageType_;
    if (linked_) {
        Region r = CurrentRegion();
        type = r.type;
        FillControlTable();
    } else {
        if (dialogOpenedCameraId_ >= 0) {
            sdk_->CloseCamera(CameraId());
            dialogOpenedCameraId_ = -1;
        }
        const int i = exchange->currentIndex(kCameraCombo);
        sdk_->GetCameraProperty(&record_, i);
        dialogCameraId_ = CameraId();
        // HasControls must be asked before OpenCamera, while it still tells whether someone else
        // has the camera open. In that case -1 is kept, so this dialog will not close it.
        dialogOpenedCameraId_ = HasControls(CameraId()) ? -1 : CameraId();
        LogPrint(-1, "X2Camera::uiEvent", "iCamIndex %d, ID: %d\n", i, CameraId());
        if (sdk_->OpenCamera(CameraId()) != Success) return;
        // The saved values are shown, not applied: the image type and the applied control table
        // change only when OK is pressed.
        if (!ReadCameraSettings(record_, type, dialogControls_, dialogControlCount_)) {
            type = FirstUseImageType(record_);
            // The table must be filled before the two defaults are set, since SetTableControlValue
            // changes only entries that exist.
            FillControlTable();
            SetTableControlValue(BandWidth, DefaultBandwidth(record_));
            SetTableControlValue(AntiDewHeater, 1);
        }
    }
    FillImageTypeCombo(exchange, type);
    FillControlCombo(exchange);
    exchange->setText(kConnectionLabel, record_.OnUSB3Host ? "via USB3" : "via USB2");
}

void X2Camera::FillControlTable() {
    // Cleared first, so a failed query leaves an empty table rather than the controls of the
    // previous camera.
    dialogControlCount_ = 0;
    int32_t n = 0;
    if (sdk_->GetNumOfControls(CameraId(), &n) != Success) return;
    for (int32_t i = 0; i < n; ++i) {
        ORQControlCaps caps{};
        // Skipped controls leave no gap, so a table index is not an SDK index: if control 1 of 0,
        // 1 and 2 is not adjustable, control 2 lands in entry 1.
        if (sdk_->GetControlCaps(CameraId(), i, &caps) != Success || !IsAdjustableControl(caps.ControlType)) continue;
        if (dialogControlCount_ >= kMaxControls) return;
        ControlEntry &entry = dialogControls_[dialogControlCount_];
        entry.caps = caps;
        int32_t value = 0, isAuto = 0;
        if (sdk_->GetControlValue(CameraId(), caps.ControlType, &value, &isAuto) == Success) entry.value = value;
        ++dialogControlCount_;
    }
}

void X2Camera::ShowControlInDialog(::x2::DialogExchangeInterface *exchange, const ORQControlCaps &caps, int index) {
    if (index < 0 || index >= kMaxControls) return;
    const double value = dialogControls_[index].value;
    // Saves the text of the control shown so far. This must precede the index change, or the old
    // control's number would be stored under the new one.
    ReadSpinBoxValue(exchange);
    dialogControlIndex_ = index;
    const double maximum = caps.Max, minimum = caps.Min, step = 1.0;
    exchange->setDoubleProperty(kSpinBox, "maximum", &maximum);
    exchange->setDoubleProperty(kSpinBox, "minimum", &minimum);
    exchange->setDoubleProperty(kSpinBox, "singleStep", &step);
    // Set after the limits, because a Qt spin box clamps a value to its current range: 500 would
    // become 100 under an old maximum of 100.
    exchange->setDoubleProperty(kSpinBox, "value", &value);
    char label[256];
    std::snprintf(label, sizeof label, "%.*s ,Scale: [%d, %d]",
                  static_cast<int>(strnlen(caps.Description, sizeof caps.Description)), caps.Description, caps.Min,
                  caps.Max);
    exchange->setText(kRangeLabel, label);
}

void X2Camera::FillControlCombo(::x2::DialogExchangeInterface *exchange) {
    InvokeWidget(exchange, kControlCombo, "clear");
    // Items are added in table order, so uiEvent can use the combo index directly as an index into
    // dialogControls_.
    for (int i = 0; i < dialogControlCount_; ++i) {
        const ORQControlCaps &caps = dialogControls_[i].caps;
        const std::string name(caps.Name, strnlen(caps.Name, sizeof caps.Name));
        exchange->appendItem(kControlCombo, name.c_str());
    }
}

void X2Camera::FillImageTypeCombo(::x2::DialogExchangeInterface *exchange, int imageType) {
    if (CameraId() < 0) return;
    InvokeWidget(exchange, kImageTypeCombo, "clear");
    static constexpr struct {
        int type;
        const char *text;
    } kChoices[] = {{RAW8, "RAW8"}, {RAW16, "RAW16"}, {Y8, "Y8"}};
    // Counts the items added, not the types the camera lists. For RAW8, an unlisted type and
    // RAW16, the combo holds RAW8 at 0 and RAW16 at 1, and imageTypeList_ keeps the same order for
    // later lookups.
    int k = 0;
    int current = -1;
    for (int32_t t : record_.SupportedImageTypes) {
        // The list of supported types ends at -1.
        if (t == -1) break;
        for (const auto &c : kChoices) {
            if (c.type != t) continue;
            exchange->appendItem(kImageTypeCombo, c.text);
            if (t == imageType && current < 0) current = k;
            imageTypeList_[k++] = t;
        }
    }
    // Falls back to the first item when the wanted type is not offered by this camera.
    if (current < 0) current = 0;
    exchange->setCurrentIndex(kImageTypeCombo, &current);
}

// Changes the first matching entry in the dialog table only; the camera is not touched. If the
// camera lacks the control, nothing happens.
void X2Camera::SetTableControlValue(int controlType, int value) {
    for (int i = 0; i < dialogControlCount_; ++i) {
        if (dialogControls_[i].caps.ControlType != controlType) continue;
        dialogControls_[i].value = value;
        return;
    }
}

void X2Camera::CloseDialogCamera() {
    // Leaves dialogOpenedCameraId_ as it is; the caller resets it to -1 so that the camera is not
    // closed a second time.
    sdk_->CloseCamera(CameraId());
    DeleteImgBuf();
}

}  // namespace orq::x2
