// Permission checks that configurable resources answer.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace ferrowind {

// The default answers allow every operation for which a permission node was
// given; resources that restrict access override them.
class SecurableResource {
public:
    virtual ~SecurableResource() = default;

    virtual bool creationAllowed(xmlNode* permission, xmlNode* /*config*/) const {
        return permission != nullptr;
    }
    virtual bool updateAllowed(xmlNode* permission, const std::string& /*id*/, xmlNode* /*config*/) const {
        return permission != nullptr;
    }
    virtual bool removalAllowed(xmlNode* permission, const std::string& /*id*/) const {
        return permission != nullptr;
    }
    virtual bool accessAllowed(xmlNode* permission, const std::string& /*id*/) const {
        return permission != nullptr;
    }
    virtual std::string getPermissionType() const { return std::string(); }
};

}  // namespace ferrowind
