// Open FAX Report: the text of the single selected fax report in a small
// modal dialog, centred on the work area, in the dialog of the user-interface
// language.
#include "internal.h"
#include "ovmapi/mapitags.h"

namespace faxext {

namespace {

// Filled just before the dialog opens and freed after it closes; the dialog
// is modal, so one at a time.
LPSPropValue gReportText = nullptr;
// The button-face brush is created on WM_INITDIALOG, handed out for the dialog and static
// backgrounds, and deleted on WM_DESTROY. gBrushColor keeps its colour so the text background can
// match it.
HBRUSH gBrush = nullptr;
COLORREF gBrushColor = 0;

// Handled messages return TRUE. OK ends the dialog with 1 and Cancel with 0, and OpenFaxReport
// repaints the owner only on a non-zero result.
INT_PTR ReportDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: {
            gBrushColor = GetSysColor(COLOR_BTNFACE);
            LOGBRUSH brush{BS_SOLID, gBrushColor, 0};
            gBrush = CreateBrushIndirect(&brush);
            // The text is set only when the property came back with the PR_BODY_A tag. A report
            // without a body yields an error-typed value or no values at all, and the read-only
            // field stays empty.
            if (gReportText != nullptr && gReportText->ulPropTag == PR_BODY_A) {
                SetDlgItemTextA(dialog, kReportTextField, gReportText->Value.lpszA);
            }
            RECT rect{};
            RECT workArea{};
            // If either rectangle query fails, the dialog stays where the system placed it.
            if (GetWindowRect(dialog, &rect) && SystemParametersInfoA(SPI_GETWORKAREA, 0, &workArea, 0)) {
                const POINT at = CentreOnWorkArea(rect, workArea);
                SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                EndDialog(dialog, 1);
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            return FALSE;
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
            // Until the brush exists, returning FALSE leaves the default colouring in place.
            if (gBrush == nullptr) return FALSE;
            SetBkColor(reinterpret_cast<HDC>(wParam), gBrushColor);
            // For the WM_CTLCOLOR messages, a dialog procedure returns the brush handle itself,
            // cast to its result type.
            return reinterpret_cast<INT_PTR>(gBrush);
        case WM_DESTROY:
            if (gBrush != nullptr) DeleteObject(gBrush);
            gBrush = nullptr;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

// Each axis is centred and then clamped. The low-edge check runs first, so a dialog larger than
// the area sticks to the left or top edge. Example: area 0..800 and width 300 give 400 - 150 =
// 250. Width 900 gives 400 - 450 = -50, which becomes 0. Area 100..800 with width 301 gives 900/2
// - 301/2 = 450 - 150 = 300, since the halves are rounded toward zero.
POINT CentreOnWorkArea(const RECT& dialog, const RECT& workArea) {
    const LONG width = dialog.right - dialog.left;
    const LONG height = dialog.bottom - dialog.top;
    auto place = [](LONG low, LONG high, LONG size) {
        LONG edge = (low + high) / 2 - size / 2;
        if (edge < low) {
            edge = low;
        } else if (edge + size > high) {
            edge = high - size;
        }
        return edge;
    };
    return POINT{place(workArea.left, workArea.right, width), place(workArea.top, workArea.bottom, height)};
}

// Returns -1 without showing anything unless the context is the viewer and the selection is one
// fax report. Otherwise it returns the dialog's result: 1 for OK, 0 for Cancel.
INT_PTR OpenFaxReport(const Owner& owner, LPEXCHEXTCALLBACK callback, ULONG context) {
    if (context != EECONTEXT_VIEWER) return -1;
    SelectedMessage selected;
    if (!OpenSelectedMessage(callback, selected) || !IsFaxReport(selected.message.get())) return -1;
    // A one-entry tag array that asks only for the ANSI body.
    SizedSPropTagArray(1, tags) = {1, {PR_BODY_A}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = selected.message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    // On failure, or when nothing came back, whatever GetProps returned is freed and values is set
    // to null, so the dialog opens with an empty text.
    if (FAILED(hr) || count == 0) {
        MAPIFreeBuffer(values);
        values = nullptr;
    }
    // WM_INITDIALOG reads gReportText inside DialogBoxParamA, so it must be set before that call
    // and can only be cleared after it returns.
    gReportText = values;
    const LANGID language = Module().language;
    // German and French each pick their own dialog resource; every other language gets the English
    // one.
    const UINT dialogId = language == ov::kLangGerman   ? kDialogReportGerman
                          : language == ov::kLangFrench ? kDialogReportFrench
                                                        : kDialogReportEnglish;
    const INT_PTR result = DialogBoxParamA(Module().instance, MAKEINTRESOURCEA(dialogId), owner.Window(),
                                           ReportDialogProcedure, 0);
    if (result != 0) InvalidateRect(owner.Window(), nullptr, TRUE);
    // The global is cleared before the buffer is freed, so it never points at freed memory.
    gReportText = nullptr;
    MAPIFreeBuffer(values);
    return result;
}

}  // namespace faxext
