#pragma once
// VZAAudience — the on-device audience evaluator over the measurement database. The
// measurement controller makes one when it creates its components; bundling asks it for
// each bundle's filter results.
//
// What a caller may rely on (this form: creation over a database; evaluation comes with
// the audiences): create() answers null without a database.

#include <memory>

class VZADatabase;

class VZAAudience {
  public:
    static std::shared_ptr<VZAAudience> create(VZADatabase* database);
    VZADatabase* database() const { return database_; }
    void setDatabase(VZADatabase* database) { database_ = database; }

  private:
    explicit VZAAudience(VZADatabase* database) : database_(database) {}
    VZADatabase* database_;
};
