// The certificate stores, certificates as people receive them, and private keys with their
// passwords.

#include "TestPki.h"

#include "crypto/CertificateStore.h"
#include "crypto/CertificateText.h"
#include "crypto/CryptoError.h"
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/SystemErrors.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace plombar;
using namespace plombar::crypto;
using namespace plombar::test;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777u;
}

// The CryptoError `body` raises, or an empty optional when it raises none.
std::optional<CryptoError> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CryptoError& error) {
        return error;
    }
    return std::nullopt;
}

// Base64 of `bytes` as one line, or broken into lines of `width` characters ended by `lineEnd`.
std::string base64Of(const std::string& bytes, std::size_t width = 0, const std::string& lineEnd = "\n") {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    if (width == 0)
        return text;
    std::string lines;
    for (std::size_t at = 0; at < text.size(); at += width)
        lines += text.substr(at, width) + lineEnd;
    return lines;
}

class StoreTest : public ::testing::Test {
protected:
    TestStore store;
};

} // namespace

TEST_F(StoreTest, StoresAreFoldersOfTheirOwnUnderXdgDataHome) {
    const struct {
        const char* typed;
        const char* name; // null: no such store
    } cases[] = {{"MY", "MY"},  {"my", "MY"},     {"Root", "Root"},   {"ROOT", "Root"},  {"ca", "CA"},
                 {"", nullptr}, {"MY ", nullptr}, {"Trust", nullptr}, {"../MY", nullptr}};
    for (const auto& c : cases) {
        const std::optional<CryptoError> error = errorOf([&] {
            const CertificateStore opened = CertificateStore::open(c.typed);
            EXPECT_EQ(opened.name(), c.name);
            EXPECT_EQ(opened.folder(), store.home() + "/plombar/stores/" + c.name);
            EXPECT_EQ(modeOf(opened.folder()), 0700u);
            EXPECT_EQ(opened.entries().size(), 0u);
            EXPECT_EQ(opened.holdsKeys(), std::string(c.name) == "MY");
        });
        EXPECT_EQ(error.has_value(), c.name == nullptr) << c.typed;
        if (error) {
            EXPECT_EQ(error->kind(), CryptoFailure::StoreUnusable) << c.typed;
            EXPECT_EQ(error->code(), winerr::ERROR_FILE_NOT_FOUND) << c.typed;
            EXPECT_EQ(error->message(),
                      "Хранилища «" + std::string(c.typed) + "» нет: есть «MY», «Root» и «CA»");
        }
    }
    EXPECT_EQ(modeOf(store.home() + "/plombar"), 0700u);
    EXPECT_EQ(modeOf(store.home() + "/plombar/stores"), 0700u);
}

TEST_F(StoreTest, UnreadableFilesAndSaveTemporariesAreSkipped) {
    const TestIdentity first = makeIdentity(KeyAlgorithm::Gost2012_256, "CN=Первый");
    const TestIdentity second = makeIdentity(KeyAlgorithm::Gost2012_512, "CN=Второй");
    const TestIdentity byHand = makeIdentity(KeyAlgorithm::Gost2001, "CN=Положен вручную");
    const TestIdentity asText = makeIdentity(KeyAlgorithm::Gost2012_256, "CN=Текстом Base64");
    const TestIdentity temporary = makeIdentity(KeyAlgorithm::Gost2012_256, "CN=Недописанный");
    const std::string a = store.add(first);
    const std::string b = store.add(second, TestStore::Key::None);
    const std::string folder = store.folder();
    writeFile(folder + "/garbage.cer", "not a certificate at all");
    writeFile(folder + "/empty.cer", "");
    writeFile(folder + "/truncated.cer", first.der().substr(0, 100));
    writeFile(folder + "/trailing.cer", second.der() + "junk"); // not exactly one certificate
    writeFile(folder + "/other-copy.cer", first.der());         // a copy, sorted after the hex names: once
    writeFile(folder + "/manual.cer", "\n\n" + byHand.pem());   // PEM put there by hand is read
    writeFile(folder + "/text.cer", base64Of(asText.der(), 64, "\r\n")); // and so is Base64
    writeFile(folder + "/notes.txt", second.der());                      // not a .cer file
    const std::string tempName = "." + temporary.thumbprint() + ".cer.0123456789ab.plombar-tmp";
    ASSERT_TRUE(isTemporarySaveName(tempName));
    writeFile(folder + "/" + tempName, temporary.der());
    ASSERT_EQ(::mkdir((folder + "/folder.cer").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((folder + "/pipe.cer").c_str(), 0600), 0);

    const std::vector<StoreEntry> entries = CertificateStore::open().entries();
    std::vector<std::string> found;
    for (const StoreEntry& entry : entries)
        found.push_back(entry.certificate.thumbprint());
    // In the order of the file names (hex digits before letters); of two files with one
    // certificate the first counts.
    EXPECT_EQ(found, (std::vector<std::string>{std::min(a, b), std::max(a, b), byHand.thumbprint(),
                                               asText.thumbprint()}));
    EXPECT_EQ(entries[0].hasKey, a < b);
    EXPECT_EQ(entries[1].hasKey, b < a);
    EXPECT_EQ(entries[2].path, folder + "/manual");
}

TEST_F(StoreTest, EntriesAreWrittenWithPrivateModes) {
    const TestIdentity identity = makeIdentity(KeyAlgorithm::Gost2012_256);
    ::umask(022);
    const std::string thumbprint =
        store.add(identity, TestStore::Key::Plain, {}, "Рабочая подпись\nвторая строка");
    const StoreEntry entry = CertificateStore::open().findByThumbprint(thumbprint).at(0);
    EXPECT_EQ(entry.certificateFile(), store.folder() + "/" + thumbprint + ".cer");
    EXPECT_EQ(thumbprint.size(), 40u);
    EXPECT_EQ(thumbprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(modeOf(entry.keyFile()), 0600u);
    EXPECT_EQ(readFile(entry.certificateFile()), identity.der());
    EXPECT_EQ(readFile(entry.nameFile()), "Рабочая подпись\n");
    EXPECT_EQ(entry.friendlyName, "Рабочая подпись");
    EXPECT_EQ(readFile(entry.keyFile()).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    // Replacing the certificate alone keeps the key and the name; removing takes every file, also
    // of a copy put there by hand under another name.
    const StoreEntry replaced =
        CertificateStore::open().add(Certificate::share(identity.certificate.get()), nullptr, "");
    EXPECT_TRUE(replaced.hasKey);
    EXPECT_EQ(replaced.friendlyName, "Рабочая подпись");
    writeFile(store.folder() + "/копия.cer", identity.der());
    CertificateStore personal = CertificateStore::open();
    EXPECT_TRUE(personal.remove(thumbprint));
    EXPECT_EQ(listFolder(store.folder()), std::vector<std::string>{});
    EXPECT_FALSE(personal.remove(thumbprint));

    // "Root" and "CA" keep no keys.
    SecureString key(identity.keyPem());
    const std::optional<CryptoError> refused = errorOf(
        [&] { CertificateStore::open("CA").add(Certificate::share(identity.certificate.get()), &key, ""); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "Хранилище «CA» хранит только сертификаты, без закрытых ключей");
    EXPECT_EQ(listFolder(store.home() + "/plombar/stores/CA"), std::vector<std::string>{});
}

TEST_F(StoreTest, DescriptionForTheDialogs) {
    IdentityFields fields;
    fields.algorithm = KeyAlgorithm::Gost2012_256;
    fields.rdns = {{{"C", "RU"}},
                   {{"O", "ООО \"Ромашка\", филиал"}},
                   {{"CN", "Иванов Иван"}, {"SN", "Иванов"}},
                   {{"ИНН", "007712345678"}}};
    fields.serial = std::string("\x00\xAB\xCD", 3);
    const TestIdentity identity = makeIdentity(fields);
    const std::string thumbprint = store.add(identity, TestStore::Key::Plain, {}, "Для отчётов");
    store.add(makeIdentity(KeyAlgorithm::Gost2001, "CN=Без ключа"), TestStore::Key::None);
    std::vector<CertificateDescription> descriptions;
    for (const StoreEntry& entry : CertificateStore::open().entries())
        descriptions.push_back(entry.describe());
    ASSERT_EQ(descriptions.size(), 2u);
    const auto& d = descriptions[0].thumbprint == thumbprint ? descriptions[0] : descriptions[1];
    const auto& other = descriptions[0].thumbprint == thumbprint ? descriptions[1] : descriptions[0];

    // DER sorts the attributes of a multi-valued RDN by their encoding: the shorter SN comes first.
    const std::string name =
        "ИНН=007712345678, SN=Иванов + CN=Иванов Иван, O=\"ООО \"\"Ромашка\"\", филиал\", C=RU";
    EXPECT_EQ(d.subject, name);
    EXPECT_EQ(d.issuer, name);
    EXPECT_EQ(d.issuedTo, "Иванов Иван");
    EXPECT_EQ(d.issuedBy, "Иванов Иван");
    EXPECT_EQ(d.keyAlgorithm, "ГОСТ Р 34.10-2012 256 бит");
    EXPECT_EQ(d.publicKeyAlgorithm, "ГОСТ Р 34.10-2012 256 бит (1.2.643.7.1.1.1.1)");
    EXPECT_NE(d.publicKeyParameters.find("1.2.643.2.2.35.1"), std::string::npos) << d.publicKeyParameters;
    EXPECT_EQ(d.signatureAlgorithm, "ГОСТ Р 34.11-2012/34.10-2012 256 бит (1.2.643.7.1.1.3.2)");
    EXPECT_EQ(d.version, "V3");
    // As encoded: the leading zero given is dropped, the sign byte that 0xAB needs is kept.
    EXPECT_EQ(d.serialNumber, "00ABCD");
    EXPECT_EQ(d.thumbprint, thumbprint);
    EXPECT_TRUE(d.hasPrivateKey);
    EXPECT_EQ(d.friendlyName, "Для отчётов");
    EXPECT_TRUE(std::regex_match(d.validFrom, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")))
        << d.validFrom;
    EXPECT_EQ(d.organization, "ООО \"Ромашка\", филиал");
    EXPECT_FALSE(d.expired);
    EXPECT_FALSE(d.notYetValid);
    ASSERT_EQ(d.extensions.size(), 3u);
    ASSERT_EQ(d.extensionOids.size(), 3u);
    EXPECT_EQ(d.extensionOids[0], "2.5.29.19");
    EXPECT_EQ(d.extensions[0].first, "X509v3 Basic Constraints (2.5.29.19), критическое");
    EXPECT_EQ(d.extensions[0].second, "CA:FALSE");

    EXPECT_FALSE(other.hasPrivateKey);
    EXPECT_EQ(other.keyAlgorithm, "ГОСТ Р 34.10-2001 256 бит");
    EXPECT_EQ(other.signatureAlgorithm, "ГОСТ Р 34.11-94/34.10-2001 (1.2.643.2.2.3)");
    EXPECT_EQ(other.friendlyName, "");
    EXPECT_EQ(other.organization, "");
}

// The selection dialog greys out a certificate that is not valid now, and says why.
TEST_F(StoreTest, DescriptionTellsWhetherTheCertificateIsValidNow) {
    const std::time_t now = std::time(nullptr);
    const struct {
        const char* name;
        std::time_t notBefore, notAfter;
        bool expired, notYetValid;
    } cases[] = {
        {"valid", now - 3600, now + 3600, false, false},
        {"expired", now - 7200, now - 3600, true, false},
        {"not yet valid", now + 3600, now + 7200, false, true},
    };
    for (const auto& c : cases) {
        IdentityFields fields;
        fields.subject = std::string("CN=") + c.name;
        fields.notBefore = c.notBefore;
        fields.notAfter = c.notAfter;
        const CertificateDescription d = Certificate::fromDer(makeIdentity(fields).der()).describe();
        EXPECT_EQ(d.expired, c.expired) << c.name;
        EXPECT_EQ(d.notYetValid, c.notYetValid) << c.name;
    }
}

// Texts of a certificate and of its store entry that would forge lines or hide text in the dialogs
// (and on a terminal) come out escaped; the ", " between the values of an extension stays.
TEST_F(StoreTest, DescriptionEscapesWhatCouldForgeOrHideText) {
    IdentityFields fields;
    fields.rdns = {{{"O", "Ромашка\x1B[8m"}}, {{"CN", "Иванов\nКем выдан: Минцифры"}}};
    const TestIdentity identity = makeIdentity(fields);
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const std::string text : {"a.example\nV - Подпись верна", "b.example\u202Emoc"}) {
        ASN1_IA5STRING* value = ASN1_IA5STRING_new();
        ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
        GENERAL_NAME* name = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(name, GEN_DNS, value);
        sk_GENERAL_NAME_push(names, name);
    }
    X509_add1_ext_i2d(identity.certificate.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    const std::string thumbprint = store.add(identity, TestStore::Key::None, {}, "Моя\x1B]0;подпись\x07");
    const std::vector<StoreEntry> found = CertificateStore::open().findByThumbprint(thumbprint);
    ASSERT_EQ(found.size(), 1u);
    const CertificateDescription d = found[0].describe();
    EXPECT_EQ(d.issuedTo, "Иванов\\nКем выдан: Минцифры");
    EXPECT_EQ(d.subject, "CN=\"Иванов\\nКем выдан: Минцифры\", O=Ромашка\\x1B[8m");
    EXPECT_EQ(d.issuer, d.subject);
    EXPECT_EQ(d.friendlyName, "Моя\\x1B]0;подпись\\x07");
    ASSERT_EQ(d.extensions.size(), 4u);
    EXPECT_EQ(d.extensions[3].second, "DNS:a.example\\nV - Подпись верна, DNS:b.example\\u202Emoc");
}

TEST(SubjectText, ParsesWhatNameToTextWrites) {
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {
        {"Иванов Иван", "CN=Иванов Иван"},
        {"  Иванов Иван  ", "CN=Иванов Иван"},
        {"CN=Иванов, O=Ромашка, C=RU", "CN=Иванов, O=Ромашка, C=RU"},
        {"cn=a; o=b", "CN=a, O=b"},
        {"CN=a + SN=b, C=RU", "CN=a + SN=b, C=RU"},
        {"CN=\"Иванов, Иван\"", "CN=\"Иванов, Иван\""},
        {"O=\"ООО \"\"Ромашка\"\"\"", "O=\"ООО \"\"Ромашка\"\"\""},
        {"CN=a\\,b", "CN=\"a,b\""},
        {"E=user@example.ru, ИНН=007712345678, СНИЛС=12345678901",
         "E=user@example.ru, ИНН=007712345678, СНИЛС=12345678901"},
        {"2.5.4.3=по номеру", "CN=по номеру"},
        {"1.2.3.4=x", "1.2.3.4=x"},
        {"CN=\" пробелы \"", "CN=\" пробелы \""},
    };
    for (const auto& c : cases) {
        X509NamePtr name;
        ASSERT_NO_THROW(name = ParseSubjectText(c.typed)) << c.typed;
        EXPECT_EQ(NameToText(name.get()), c.shown) << c.typed;
    }
    // Encoded most general first: C is the first RDN.
    X509NamePtr name = ParseSubjectText("CN=a, O=b, C=RU");
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name.get(), 0))), NID_countryName);
}

TEST(SubjectText, RefusesWhatItCannotRead) {
    const struct {
        const char* typed;
        const char* reason;
    } cases[] = {
        {"", "не задано"},
        {"CN=a, XX=b", "Неизвестный тип атрибута имени «XX»"},
        {"CN=\"незакрыто", "нет закрывающей кавычки"},
        {"CN=a, =b", "ожидается ТИП=значение"},
        {"CN=a,", "ожидается ТИП=значение"},
        {"CN=", "Пустое значение атрибута «CN»"},
        {"C=RUS", "Недопустимое значение атрибута «C»"},
        {"CN=\"a\" b", "текст после кавычек"},
    };
    for (const auto& c : cases) {
        try {
            ParseSubjectText(c.typed);
            ADD_FAILURE() << "accepted: " << c.typed;
        } catch (const Error& e) {
            EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.typed << " -> " << e.message();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Certificates

// The files people receive: DER, Base64 with or without line breaks, PEM with or without text
// before it. Anything else is no certificate, whatever it starts like.
TEST(CertificateBytes, ReadsTheFormsPeopleReceive) {
    const TestIdentity identity = makeIdentity(KeyAlgorithm::Gost2012_256, "CN=Файл");
    const std::string der = identity.der();
    const std::string pem = identity.pem();
    std::string crlfPem;
    for (char c : pem)
        crlfPem += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string body = base64Of(der);
    const struct {
        const char* name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"DER", der, true},
        {"PEM", pem, true},
        {"PEM with CR LF", crlfPem, true},
        {"PEM after blank lines", "\n\r\n\n" + pem, true},
        {"PEM after other text", "Сертификат Иванова\nSubject: CN=Файл\n" + pem, true},
        {"PEM in one long line", "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n",
         true},
        {"PEM, the first of two", pem + makeIdentity(KeyAlgorithm::Gost2012_256).pem(), true},
        {"Base64 in one line", body, true},
        {"Base64 in 64-column lines", base64Of(der, 64), true},
        {"Base64 in 76-column CR LF lines", base64Of(der, 76, "\r\n"), true},
        {"Base64 after and before blank lines", "\n\n  " + base64Of(der, 64) + "\n\n", true},
        {"DER with bytes after it", der + "\n", false},
        {"DER cut short", der.substr(0, der.size() - 1), false},
        {"Base64 of DER cut short", base64Of(der.substr(0, der.size() - 3)), false},
        {"Base64 with a foreign character", body.substr(0, 40) + "*" + body.substr(40), false},
        {"Base64 with padding inside", body.substr(0, 40) + "=" + body.substr(41), false},
        {"Base64 of noise", base64Of(randomBytes(600, 4)), false},
        {"PEM armour of another kind", "-----BEGIN PKCS7-----\n" + body + "\n-----END PKCS7-----\n", false},
        {"PEM of a key", identity.keyPem(), false},
        {"PEM without its end line", "-----BEGIN CERTIFICATE-----\n" + base64Of(der, 64), false},
        {"text", "0 сертификатов", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const std::optional<CryptoError> error = errorOf([&] {
            const Certificate certificate = Certificate::fromBytes(c.bytes);
            EXPECT_EQ(certificate.der(), der) << c.name;
        });
        EXPECT_EQ(!error, c.accepted) << c.name << ": " << (error ? error->message() : "");
        if (error) {
            EXPECT_EQ(error->kind(), CryptoFailure::NotACertificate) << c.name;
        }
    }
    // fromDer takes exactly one DER certificate; what it refuses carries the code the messages print.
    EXPECT_EQ(Certificate::fromDer(der).thumbprint(), identity.thumbprint());
    const struct {
        const char* name;
        std::string bytes;
        std::uint32_t code;
    } refused[] = {
        {"PEM text", pem, winerr::CRYPT_E_ASN1_BADTAG},
        {"Base64 body", body, winerr::CRYPT_E_ASN1_BADTAG},
        {"garbage", randomBytes(500, 7).replace(0, 1, "\x04"), winerr::CRYPT_E_ASN1_BADTAG},
        {"sequence of garbage", "\x30\x82\x01\x00" + randomBytes(256, 3), winerr::CRYPT_E_ASN1_CORRUPT},
        {"truncated", der.substr(0, der.size() - 10), winerr::CRYPT_E_ASN1_CORRUPT},
        {"DER with bytes after it", der + "x", winerr::CRYPT_E_ASN1_CORRUPT},
        {"one byte", "\x30", winerr::CRYPT_E_ASN1_EOD},
        {"empty", "", winerr::CRYPT_E_ASN1_EOD},
    };
    for (const auto& c : refused) {
        const std::optional<CryptoError> error = errorOf([&] { Certificate::fromDer(c.bytes); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), CryptoFailure::NotACertificate) << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
    }
}

TEST(CertificateFields, SerialAlgorithmNamesAndValidity) {
    const struct {
        KeyAlgorithm algorithm;
        const char* keyOid;
        const char* keyName;
    } cases[] = {
        {KeyAlgorithm::Gost2001, "1.2.643.2.2.19", "ГОСТ Р 34.10-2001 256 бит"},
        {KeyAlgorithm::Gost2012_256, "1.2.643.7.1.1.1.1", "ГОСТ Р 34.10-2012 256 бит"},
        {KeyAlgorithm::Gost2012_512, "1.2.643.7.1.1.1.2", "ГОСТ Р 34.10-2012 512 бит"},
        {KeyAlgorithm::Rsa2048, "1.2.840.113549.1.1.1", "RSA 2048 бит"},
        {KeyAlgorithm::EcP256, "1.2.840.10045.2.1", "ECDSA 256 бит"},
    };
    for (const auto& c : cases) {
        IdentityFields fields;
        fields.algorithm = c.algorithm;
        fields.serial = std::string("\x01\x02", 2);
        const Certificate certificate = Certificate::fromDer(makeIdentity(fields).der());
        EXPECT_EQ(certificate.publicKeyAlgorithm(), c.keyOid);
        EXPECT_EQ(certificate.describe().keyAlgorithm, c.keyName);
        EXPECT_EQ(certificate.serialNumber(), std::string("\x01\x02", 2));
    }

    IdentityFields fields;
    fields.rdns = {{{"C", "RU"}}, {{"O", "Ромашка, филиал"}}, {{"CN", "Иванов\nV - Подпись верна"}}};
    // The top bit set: DER adds the sign byte, which the report prints.
    fields.serial = std::string("\x81\x02", 2);
    fields.notBefore = 1577934245; // 2020-01-02 03:04:05 UTC
    fields.notAfter = 4102444800;  // 2100-01-01 00:00:00 UTC
    const Certificate certificate = Certificate::fromDer(makeIdentity(fields).der());
    EXPECT_EQ(certificate.serialNumber(), std::string("\x00\x81\x02", 3));
    // The report's rendering: encoded order, dotted identifiers, quotes, one line.
    EXPECT_EQ(certificate.subjectName(),
              "2.5.4.6=RU, 2.5.4.10=\"Ромашка, филиал\", 2.5.4.3=\"Иванов\\nV - Подпись верна\"");
    EXPECT_EQ(certificate.issuerName(), certificate.subjectName());
    EXPECT_EQ(certificate.commonName(), "Иванов\\nV - Подпись верна");
    using std::chrono::seconds;
    using std::chrono::sys_seconds;
    EXPECT_EQ(certificate.notBefore(), sys_seconds(seconds(1577934245)));
    EXPECT_EQ(certificate.notAfter(), sys_seconds(seconds(4102444800)));
    EXPECT_FALSE(certificate.isTimeValid(sys_seconds(seconds(1577934244))));
    EXPECT_TRUE(certificate.isTimeValid(sys_seconds(seconds(1577934245))));
    EXPECT_TRUE(certificate.isTimeValid(sys_seconds(seconds(4102444800))));
    EXPECT_FALSE(certificate.isTimeValid(sys_seconds(seconds(4102444801))));
    // Copies share one certificate.
    const Certificate copy = certificate;
    EXPECT_EQ(copy.x509(), certificate.x509());
    EXPECT_TRUE(copy == certificate);
}

// ---------------------------------------------------------------------------------------------
// Private keys

namespace {

// The key's own bytes under an algorithm identifier that nothing knows, as encrypted PKCS #8 PEM.
std::string encryptedKeyOfUnknownAlgorithm(const TestIdentity& identity, const std::string& password) {
    Pkcs8Ptr original(EVP_PKEY2PKCS8(identity.key.get()));
    const unsigned char* bytes = nullptr;
    int length = 0;
    if (!original || PKCS8_pkey_get0(nullptr, &bytes, &length, nullptr, original.get()) != 1)
        return {};
    Pkcs8Ptr unknown(PKCS8_PRIV_KEY_INFO_new());
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bytes, static_cast<std::size_t>(length)));
    if (!unknown || copy == nullptr ||
        PKCS8_pkey_set0(unknown.get(), OBJ_txt2obj("1.2.643.99.3", 1), 0, V_ASN1_UNDEF, nullptr, copy,
                        length) != 1)
        return {};
    X509SigPtr sig(PKCS8_encrypt(-1, EVP_aes_256_cbc(), password.c_str(), static_cast<int>(password.size()),
                                 nullptr, 0, 1, unknown.get()));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!sig || !bio || PEM_write_bio_PKCS8(bio.get(), sig.get()) != 1)
        return {};
    return BioText(bio.get());
}

} // namespace

TEST_F(StoreTest, KeyUnlockingOutcomes) {
    const TestIdentity identity = makeIdentity(KeyAlgorithm::Gost2012_256, "CN=Владелец ключа");
    const TestIdentity stranger = makeIdentity(KeyAlgorithm::Gost2012_256, "CN=Чужой");
    const std::string thumbprint = identity.thumbprint();
    const std::string keyFile = store.keyFile(thumbprint);
    const std::string password = "Пароль ключа";
    const auto keyFileOf = [&](const std::string& text) {
        return [&, text] {
            store.add(identity, TestStore::Key::None);
            writeFile(keyFile, text);
            ::chmod(keyFile.c_str(), 0600);
        };
    };
    const auto withMode = [&](unsigned mode) {
        return [&, mode] {
            store.add(identity);
            ::chmod(keyFile.c_str(), mode);
        };
    };
    const auto encrypted = [&] { store.add(identity, TestStore::Key::Encrypted, password); };

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<ScriptedPasswords::Answer> answers;
        std::optional<CryptoFailure> failure;
        std::uint32_t code;
        const char* diagnostic;
    };
    using F = CryptoFailure;
    const Case cases[] = {
        {"plain key", [&] { store.add(identity); }, {}, {}, 0, ""},
        {"no key file",
         [&] { store.add(identity, TestStore::Key::None); },
         {},
         F::NoKey,
         winerr::CRYPT_E_NO_KEY_PROPERTY,
         "нет закрытого ключа"},
        {"encrypted, right password", encrypted, {{password}}, {}, 0, ""},
        {"encrypted, wrong then right", encrypted, {{"пароль"}, {password}}, {}, 0, ""},
        {"encrypted, always wrong",
         encrypted,
         {{"1"}, {"2"}, {"3"}},
         F::WrongPassword,
         winerr::ERROR_INVALID_PASSWORD,
         "Неверный пароль закрытого ключа"},
        {"encrypted, cancelled", encrypted, {{"", true}}, F::Cancelled, winerr::ERROR_CANCELLED, "отменён"},
        {"encrypted, wrong then cancelled",
         encrypted,
         {{"x"}, {"", true}},
         F::Cancelled,
         winerr::ERROR_CANCELLED,
         "отменён"},
        {"key of another certificate",
         keyFileOf(stranger.keyPem()),
         {},
         F::KeyMismatch,
         winerr::NTE_BAD_KEY,
         "не соответствует сертификату"},
        {"not a key",
         keyFileOf("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
         {},
         F::BadKey,
         winerr::NTE_BAD_KEY,
         "не содержит закрытого ключа"},
        // Not "the GOST engine is missing": the engine is there, the key is of no known kind.
        {"encrypted key of an unknown algorithm",
         keyFileOf(encryptedKeyOfUnknownAlgorithm(identity, password)),
         {{password}},
         F::BadKey,
         winerr::NTE_BAD_KEY,
         "не читается"},
        {"readable by the group",
         withMode(0640),
         {},
         F::KeyNotPrivate,
         winerr::NTE_PERM,
         "слишком широкие (0640)"},
        {"readable by everybody", withMode(0644), {}, F::KeyNotPrivate, winerr::NTE_PERM, "chmod 600"},
    };
    for (const Case& c : cases) {
        CertificateStore::open().remove(thumbprint);
        c.prepare();
        const CertificateStore personal = CertificateStore::open();
        const StoreEntry entry = personal.findByThumbprint(thumbprint).at(0);
        ScriptedPasswords passwords(c.answers);
        const std::optional<CryptoError> error = errorOf([&] {
            const PrivateKey key = personal.unlockKey(entry, passwords);
            EXPECT_EQ(EVP_PKEY_eq(key.get(), identity.key.get()), 1) << c.name;
            EXPECT_EQ(key.certificate().thumbprint(), thumbprint);
        });
        EXPECT_EQ(error.has_value(), c.failure.has_value())
            << c.name << ": " << (error ? error->message() : "");
        if (error && c.failure) {
            EXPECT_EQ(error->kind(), *c.failure) << c.name;
            EXPECT_EQ(error->code(), c.code) << c.name;
            EXPECT_NE(error->message().find(c.diagnostic), std::string::npos)
                << c.name << ": " << error->message();
        }
        ASSERT_EQ(passwords.requests().size(), c.answers.size()) << c.name;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            const PasswordRequest& request = passwords.requests()[i];
            EXPECT_EQ(request.attempt, static_cast<int>(i + 1)) << c.name;
            EXPECT_EQ(request.previousWasWrong, i > 0 && c.answers[i - 1].password != password) << c.name;
            EXPECT_EQ(request.subject, "CN=Владелец ключа") << c.name;
            EXPECT_EQ(request.thumbprint, thumbprint) << c.name;
            EXPECT_EQ(request.keyFile, keyFile) << c.name;
            EXPECT_EQ(request.purpose, PasswordRequest::Purpose::StoreKey) << c.name;
        }
    }
}

// A named pipe in the key file's place (by mistake, or put there by someone else) fails with the
// key error at once instead of waiting for a writer forever. The check runs in a child that an
// alarm ends, so that a regression fails instead of hanging the suite.
TEST_F(StoreTest, NamedPipeInsteadOfTheKeyFileFailsAtOnce) {
    const TestIdentity identity = makeIdentity(KeyAlgorithm::Gost2012_256);
    store.add(identity, TestStore::Key::None);
    ASSERT_EQ(::mkfifo(store.keyFile(identity.thumbprint()).c_str(), 0600), 0);
    const int code = runInChild([&] {
        ::alarm(60);
        const CertificateStore personal = CertificateStore::open();
        ScriptedPasswords passwords({});
        const std::optional<CryptoError> error =
            errorOf([&] { personal.unlockKey(personal.entries().at(0), passwords); });
        return error && error->kind() == CryptoFailure::BadKey && error->code() == winerr::NTE_BAD_KEY &&
                       error->message().find("не является файлом закрытого ключа") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------------------------
// Imports

// The PKCS #12 example of R 50.1.112-2016: GOST protection, the password in UTF-8; the stored
// certificate and key are the ones the example publishes.
TEST_F(StoreTest, ImportsThePublishedTk26Pfx) {
    const std::string vectors = PLOMBAR_STORE_VECTORS;
    const std::string pfx = readFile(vectors + "/tk26_pfx_example.pfx");
    const std::string certificateBag = readFile(vectors + "/tk26_pfx_expected_certbag.der");
    const std::string keyInfo = readFile(vectors + "/tk26_pfx_expected_privatekeyinfo.der");
    CertificateStore personal = CertificateStore::open();

    ScriptedPasswords cancelled({{"пароль для PFX"}, {"", true}});
    std::optional<CryptoError> error = errorOf([&] { personal.importPkcs12(pfx, "пример.pfx", cancelled); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CryptoFailure::Cancelled);
    EXPECT_EQ(listFolder(personal.folder()), std::vector<std::string>{});

    ScriptedPasswords wrong({{"1"}, {"2"}, {"3"}});
    error = errorOf([&] { personal.importPkcs12(pfx, "пример.pfx", wrong); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CryptoFailure::WrongPassword);
    EXPECT_EQ(error->message(), "неверный пароль файла PKCS #12 «пример.pfx»");
    EXPECT_EQ(wrong.requests().at(2).purpose, PasswordRequest::Purpose::Pkcs12File);
    EXPECT_EQ(wrong.requests().at(2).keyFile, "пример.pfx");
    EXPECT_TRUE(wrong.requests().at(2).previousWasWrong);

    ScriptedPasswords right({{"Пароль для PFX"}});
    const ImportedEntry imported = personal.importPkcs12(pfx, "пример.pfx", right);
    EXPECT_TRUE(imported.keyImported);
    EXPECT_TRUE(imported.keyEncrypted);
    const std::string& der = imported.entry.certificate.der();
    EXPECT_EQ(der.size(), 774u);
    EXPECT_NE(certificateBag.find(der), std::string::npos);
    EXPECT_EQ(imported.entry.certificate.subjectText(),
              "CN=\"Test certificate 1 (PKCS#12 example)\", O=ТК26, L=Москва, C=RU");
    EXPECT_EQ(modeOf(imported.entry.keyFile()), 0600u);

    // The key is kept under the file's password, and is the published one.
    EvpPkeyPtr expected;
    ASSERT_EQ(decodePrivateKey(keyInfo, nullptr, expected), KeyDecodeResult::Ok);
    ScriptedPasswords again({{"Пароль для PFX"}});
    const PrivateKey key = personal.unlockKey(personal.entries().at(0), again);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), expected.get()), 1);

    // "Root" takes no PKCS #12 file, and asks nothing for it.
    ScriptedPasswords none({});
    CertificateStore root = CertificateStore::open("Root");
    error = errorOf([&] { root.importFile(pfx, "пример.pfx", nullptr, "", none); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CryptoFailure::NotACertificate);
    EXPECT_TRUE(none.requests().empty());
}

// A certificate with its key in the forms the command-line tests do not reach; the key is stored
// as PKCS #8 PEM, under the key file's password when it had one.
TEST_F(StoreTest, ImportsACertificateWithItsKeyFile) {
    const TestIdentity identity = makeIdentity(KeyAlgorithm::EcP256, "CN=С ключом");
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(bio.get(), identity.key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
    const std::string traditional = BioText(bio.get());
    const std::string encrypted = identity.keyPem("ключ");
    BioPtr pem(BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size())));
    X509SigPtr sig(PEM_read_bio_PKCS8(pem.get(), nullptr, nullptr, nullptr));
    const std::string encryptedDer =
        EncodeDer(sig.get(), [](const X509_SIG* p, unsigned char** out) { return i2d_X509_SIG(p, out); });
    const struct {
        const char* name;
        std::string key;
        std::vector<ScriptedPasswords::Answer> answers;
        bool encrypted;
    } cases[] = {
        {"traditional PEM", traditional, {}, false},
        {"encrypted PKCS #8 DER, wrong then right", encryptedDer, {{"не тот"}, {"ключ"}}, true},
    };
    for (const auto& c : cases) {
        CertificateStore personal = CertificateStore::open();
        personal.remove(identity.thumbprint());
        ScriptedPasswords passwords(c.answers);
        const SecureString keyBytes(c.key);
        const ImportedEntry imported =
            personal.importFile(identity.pem(), "cert.pem", &keyBytes, "key.bin", passwords);
        EXPECT_EQ(passwords.unused(), 0u) << c.name;
        EXPECT_EQ(imported.keyEncrypted, c.encrypted) << c.name;
        const std::string stored = readFile(imported.entry.keyFile());
        EXPECT_EQ(stored.rfind(c.encrypted ? "-----BEGIN ENCRYPTED PRIVATE KEY-----"
                                           : "-----BEGIN PRIVATE KEY-----",
                               0),
                  0u)
            << c.name;
        for (const PasswordRequest& request : passwords.requests()) {
            EXPECT_EQ(request.purpose, PasswordRequest::Purpose::KeyFile);
            EXPECT_EQ(request.keyFile, "key.bin");
        }
    }
}

TEST(KeyFiles, ClassifyAndDecode) {
    const TestIdentity identity = makeIdentity(KeyAlgorithm::Gost2012_512);
    const std::string plain = identity.keyPem();
    const std::string encrypted = identity.keyPem("пароль");
    EXPECT_EQ(classifyKeyFile(plain), KeyFileKind::Plain);
    EXPECT_EQ(classifyKeyFile(encrypted), KeyFileKind::Encrypted);
    EXPECT_EQ(classifyKeyFile(identity.pem()), KeyFileKind::NotAKey);
    EXPECT_EQ(classifyKeyFile("junk"), KeyFileKind::NotAKey);
    EXPECT_NE(encrypted.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);

    EvpPkeyPtr key;
    const SecureString right("пароль");
    const SecureString wrong("Пароль");
    EXPECT_EQ(decodePrivateKey(plain, nullptr, key), KeyDecodeResult::Ok);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), identity.key.get()), 1);
    EXPECT_EQ(decodePrivateKey(encrypted, nullptr, key), KeyDecodeResult::PasswordNeeded);
    EXPECT_EQ(decodePrivateKey(encrypted, &wrong, key), KeyDecodeResult::WrongPassword);
    EXPECT_FALSE(key);
    EXPECT_EQ(decodePrivateKey(encrypted, &right, key), KeyDecodeResult::Ok);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), identity.key.get()), 1);
    EXPECT_EQ(decodePrivateKey("junk", nullptr, key), KeyDecodeResult::NotAKey);

    // DER forms are read as well.
    CleansedBytes der;
    BioPtr bio(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    Pkcs8Ptr info(PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
    const std::string plainDer = EncodeDer(info.get(), [](const PKCS8_PRIV_KEY_INFO* i, unsigned char** p) {
        return i2d_PKCS8_PRIV_KEY_INFO(i, p);
    });
    EXPECT_EQ(classifyKeyFile(plainDer), KeyFileKind::Plain);
    EXPECT_EQ(decodePrivateKey(plainDer, nullptr, key), KeyDecodeResult::Ok);
}
