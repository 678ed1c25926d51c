#pragma once
// Starting processes on Windows, for the Windows platform files: every program this process starts joins
// the program's job object, which ends them all when the program ends (killed included: the system
// closes the job's last handle with the process). Inside the Windows platform files only.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/text_windows.h"

namespace vt::platform::win {

// The job of the program's children (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE); null when none could be made.
inline HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    SetHandleInformation(j, HANDLE_FLAG_INHERIT, 0);
    return j;
  }();
  return job;
}

struct startSpec {
  std::string program;
  std::vector<std::string> args;  // the program itself excluded
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // inheritable handles for the standard streams
  bool inJob = true;      // end with the program
  bool console = false;   // share our console (else none)
  std::wstring env;       // a UTF-16 environment block; empty: ours
  std::string cwd;        // empty: ours
};

// Starts the program, suspended until it has joined the job. False with `why` set when it could not.
inline bool startProcess(const startSpec& s, PROCESS_INFORMATION& pi, std::string& why) {
  std::wstring line = commandLine(s.program, s.args);
  std::wstring program = wide(s.program);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  HANDLE inherit[3];
  DWORD n = 0;
  for (HANDLE h : {s.in, s.out, s.err}) {
    bool seen = false;
    for (DWORD i = 0; i < n; ++i) seen = seen || inherit[i] == h;
    if (h && !seen) inherit[n++] = h;
  }
  // Only the standard streams are passed on, never another inheritable handle of ours.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  const bool withHandles = n > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                           UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                     n * sizeof(HANDLE), nullptr, nullptr);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  if (!s.console) flags |= CREATE_NO_WINDOW;
  if (withHandles) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    si.lpAttributeList = list;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = s.in;
    si.StartupInfo.hStdOutput = s.out;
    si.StartupInfo.hStdError = s.err;
  }
  std::wstring cwd = wide(s.cwd);
  // A path with a folder is started as it is; a bare name is looked for as Windows does.
  const bool bare = s.program.find_first_of("\\/") == std::string::npos;
  BOOL ok = CreateProcessW(bare ? nullptr : program.c_str(), line.data(), nullptr, nullptr, withHandles, flags,
                           s.env.empty() ? nullptr : const_cast<wchar_t*>(s.env.c_str()),
                           cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  if (withHandles) DeleteProcThreadAttributeList(list);
  if (!ok) {
    why = lastErrorText();
    return false;
  }
  if (s.inJob && childJob()) AssignProcessToJobObject(childJob(), pi.hProcess);
  ResumeThread(pi.hThread);
  return true;
}

}  // namespace vt::platform::win
