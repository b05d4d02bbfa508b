#pragma once
// The passwords "pwdupdate --generate" hands out: one text for everyone,
// the account's own name, or a new random password per account.

#include <string>

class PasswordGenerator {
 public:
  explicit PasswordGenerator(std::string text) : text_(std::move(text)) {}
  virtual ~PasswordGenerator() = default;
  virtual std::string GetPassword() { return text_; }
  virtual std::string GetPassword(const std::string& user) {
    (void)user;
    return text_;
  }

 protected:
  std::string text_;
};

class UserPasswordGenerator : public PasswordGenerator {
 public:
  using PasswordGenerator::PasswordGenerator;
  std::string GetPassword() override { return text_; }
  std::string GetPassword(const std::string& user) override { return user; }
};

// Eight characters from "!" to "~" without ":", each uniform over those 93,
// from the kernel's random source.
class RandomPasswordGenerator : public PasswordGenerator {
 public:
  using PasswordGenerator::PasswordGenerator;
  static constexpr int kLength = 8;
  std::string GetPassword() override;
  std::string GetPassword(const std::string& user) override {
    (void)user;
    return GetPassword();
  }
};
