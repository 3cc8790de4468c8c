#!/usr/bin/env python3
"""Checks the hand-written toast declarations (src/shell/win32/sdk/toast_abi.h) against the
Windows SDK's own headers restored from NuGet: for every interface its IID, its base (IUnknown or
IInspectable), and every method of its vtable in order, with its name and number of parameters;
for every enum the value of each member. Any difference fails, naming it.

usage: toast_abi_check.py <toast_abi.h> <SDK include folder> <stamp file to write>
"""
import re
import sys
from pathlib import Path

# Our name -> (SDK header under the include folder, the SDK's C name of the interface).
NOTIFY = "winrt/windows.ui.notifications.h"
INTERFACES = {
    "IXmlDocumentIO": ("winrt/windows.data.xml.dom.h", "__x_ABI_CWindows_CData_CXml_CDom_CIXmlDocumentIO"),
    "IXmlDocument": ("winrt/windows.data.xml.dom.h", "__x_ABI_CWindows_CData_CXml_CDom_CIXmlDocument"),
    "IToastActivatedEventArgs": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastActivatedEventArgs"),
    "IToastDismissedEventArgs": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastDismissedEventArgs"),
    "ToastActivatedHandler": (NOTIFY, "__FITypedEventHandler_2_Windows__CUI__CNotifications__CToastNotification_IInspectable"),
    "ToastDismissedHandler": (NOTIFY, "__FITypedEventHandler_2_Windows__CUI__CNotifications__CToastNotification_Windows__CUI__CNotifications__CToastDismissedEventArgs"),
    "IToastNotification": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastNotification"),
    "IToastNotification2": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastNotification2"),
    "IToastNotificationFactory": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastNotificationFactory"),
    "IToastNotifier": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastNotifier"),
    "IToastNotificationManagerStatics": (NOTIFY, "__x_ABI_CWindows_CUI_CNotifications_CIToastNotificationManagerStatics"),
    "INotificationActivationCallback": ("um/NotificationActivationCallback.h", "INotificationActivationCallback"),
}
# Passed on, never called: declared without methods, checked for IID and base only.
OPAQUE = {"IXmlDocument"}
ENUMS = {"NotificationSetting": NOTIFY, "ToastDismissalReason": NOTIFY}
BASES = {"IUnknown": ["QueryInterface", "AddRef", "Release"],
         "IInspectable": ["QueryInterface", "AddRef", "Release", "GetIids", "GetRuntimeClassName", "GetTrustLevel"]}


def params(text):
    text = re.sub(r"/\*.*?\*/", "", text).strip()
    return 0 if text in ("", "void") else text.count(",") + 1


def ours(header):
    found = {}
    for m in re.finditer(r"struct (\w+) : public (\w+) \{(.*?)\n\};", header, re.S):
        name, base, body = m.groups()
        iid = re.search(r'guid\("([0-9a-fA-F-]{36})"\)', body)
        methods = []
        for line in re.finditer(r"virtual (\w+) (\w+) (\w+)\((.*?)\) = 0;", body, re.S):
            ret, convention, method, args = line.groups()
            methods.append((method, params(args), ret, convention))
        found[name] = (base, iid.group(1).lower() if iid else None, methods)
    enums = {}
    for m in re.finditer(r"enum class (\w+) : int \{(.*?)\};", header, re.S):
        enums[m.group(1)] = dict((k, int(v)) for k, v in re.findall(r"(\w+) = (\d+)", m.group(2)))
    return found, enums


def sdk_vtable(text, cname):
    m = re.search(r"typedef struct %sVtbl\s*\{(.*?)\}\s*%sVtbl;" % (re.escape(cname), re.escape(cname)), text, re.S)
    if not m:
        return None
    out = []
    for entry in re.finditer(r"\(\s*STDMETHODCALLTYPE\s*\*\s*(\w+)\s*\)\s*\((.*?)\);", m.group(1), re.S):
        out.append((entry.group(1), params(entry.group(2)) - 1))  # less `This`
    return out


def sdk_iid(text, name, cname):
    m = re.search(r'MIDL_INTERFACE\("([0-9A-Fa-f-]{36})"\)\s*%s\s*:' % re.escape(name), text)
    if m:
        return m.group(1).lower()
    for m in re.finditer(r'struct __declspec\(uuid\("([0-9a-f-]{36})"\)\)(.*?)#define', text, re.S):
        if re.search(r"typedef [^;]* %s_t;" % re.escape(cname), m.group(2)):
            return m.group(1).lower()
    return None


def main():
    header, include, stamp = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    declared, enums = ours(header.read_text())
    errors = []
    for name, (file, cname) in INTERFACES.items():
        if name not in declared:
            errors.append(f"{name}: not declared in {header.name}")
            continue
        base, iid, methods = declared[name]
        text = (include / file).read_text(errors="replace")
        want_iid = sdk_iid(text, name, cname)
        if want_iid is None:
            errors.append(f"{name}: no IID found in the SDK's {file}")
        elif iid != want_iid:
            errors.append(f"{name}: IID {iid}, the SDK's is {want_iid}")
        vtable = sdk_vtable(text, cname)
        if vtable is None:
            errors.append(f"{name}: no vtable {cname}Vtbl in the SDK's {file}")
            continue
        inherited = BASES.get(base)
        if inherited is None or [m for m, _ in vtable[:len(inherited)]] != inherited:
            errors.append(f"{name}: base {base} does not begin the SDK's vtable {[m for m, _ in vtable[:6]]}")
            continue
        theirs = vtable[len(inherited):]
        mine = [(m, n) for m, n, _, _ in methods]
        if name in OPAQUE and not mine:
            continue
        if mine != theirs:
            errors.append(f"{name}: methods {mine}, the SDK's are {theirs}")
        for method, _, ret, convention in methods:
            if ret != "HRESULT" or convention != "STDMETHODCALLTYPE":
                errors.append(f"{name}::{method}: declared {ret} {convention}, the SDK's is HRESULT STDMETHODCALLTYPE")
    for name, file in ENUMS.items():
        text = (include / file).read_text(errors="replace")
        for member, value in enums.get(name, {}).items():
            m = re.search(r"\b%s_%s = (\d+)" % (name, member), text)
            if not m or int(m.group(1)) != value:
                errors.append(f"{name}::{member} = {value}, the SDK has {m.group(1) if m else 'no such member'}")
        if name not in enums:
            errors.append(f"{name}: not declared in {header.name}")
    extra = set(declared) - set(INTERFACES)
    if extra:
        errors.append(f"declared but not checked: {sorted(extra)}")
    if errors:
        for e in errors:
            print(f"toast_abi_check: {e}", file=sys.stderr)
        sys.exit(1)
    stamp.write_text(f"{len(INTERFACES)} interfaces, {len(ENUMS)} enums match the SDK\n")
    print(f"toast_abi_check: {len(INTERFACES)} interfaces and {len(ENUMS)} enums match the SDK")


if __name__ == "__main__":
    main()
