// trust-cert FILE.der: adds one certificate to the machine's and the user's root stores of
// the Wine prefix it runs in, so an https test can trust its own test authority. Test set-up
// only; run it in a prefix of the test's own.
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>

#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fputs("usage: trust-cert FILE.der\n", stderr);
    return 100;
  }
  HANDLE f = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "trust-cert: cannot open the file, error %lu\n", GetLastError());
    return 1;
  }
  std::vector<BYTE> der(1 << 16);
  DWORD got = 0;
  BOOL read = ReadFile(f, der.data(), static_cast<DWORD>(der.size()), &got, NULL);
  CloseHandle(f);
  if (!read || got == 0) return 1;
  const DWORD locations[] = {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER};
  int added = 0;
  for (DWORD location : locations) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, location, L"Root");
    if (store == NULL) continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), got,
                                         CERT_STORE_ADD_REPLACE_EXISTING, NULL))
      ++added;
    else
      fprintf(stderr, "trust-cert: add failed, error %lu\n", GetLastError());
    CertCloseStore(store, 0);
  }
  return added > 0 ? 0 : 2;
}
