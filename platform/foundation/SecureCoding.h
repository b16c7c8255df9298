#pragma once
// fnd::SecureCoding — an object that can be written into a keyed archive and rebuilt from
// one. A class writes its fields by key in encode(); reading goes through a factory
// registered under the class name, which asks the unarchiver for the same keys and answers
// the new object (or nullptr when the fields do not make one). A secure unarchiver only
// instantiates registered classes that the caller allowed by name.
//
//   class Clock : public fnd::SecureCoding {
//     std::string className() const override { return "Clock"; }
//     void encode(fnd::KeyedArchiver& a) const override { a.encodeInt64("ms", ms_); }
//   };
//   fnd::SecureCodingRegistry::registerClass("Clock", [](fnd::KeyedUnarchiver& u) {
//       return std::make_shared<Clock>(u.decodeInt64("ms")); });

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fnd {

class KeyedArchiver;
class KeyedUnarchiver;

// Class names a secure unarchiver may instantiate ("NSDictionary", "Clock"...).
using ClassSet = std::set<std::string, std::less<>>;

class SecureCoding {
  public:
    virtual ~SecureCoding() = default;
    virtual std::string className() const = 0;
    virtual void encode(KeyedArchiver& archiver) const = 0;
};

class SecureCodingRegistry {
  public:
    using Factory = std::function<std::shared_ptr<SecureCoding>(KeyedUnarchiver&)>;

    // Registers (or replaces) the factory of a class. superclasses lists the names the
    // class also answers to, nearest first; archives record them and an allowed set that
    // names one of them admits the class. Thread-safe.
    static void registerClass(const std::string& className, Factory factory,
                              std::vector<std::string> superclasses = {});

    struct Entry {
        Factory factory;
        std::vector<std::string> hierarchy;  // the class, its superclasses, "NSObject"
    };
    // The entry of a registered class, or nullopt.
    static std::optional<Entry> find(std::string_view className);
    // The class and its superclasses for "$classes" ({name, "NSObject"} when unregistered).
    static std::vector<std::string> hierarchy(const std::string& className);
};

}  // namespace fnd
