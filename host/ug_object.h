// The host's class interface (libopenpp): objects of a part.
#pragma once

#include "host_export.h"
#include "uf.h"

class UgPart;

// A host-owned object. Instances are made and kept by the host; callers hold plain pointers.
class UG_API UgObject {
 public:
  // The part the object belongs to (a part answers itself).
  virtual UgPart* askOwningPart() const = 0;
  virtual ~UgObject();

  UgObject(const UgObject&) = delete;
  UgObject& operator=(const UgObject&) = delete;

  static UgObject* find(tag_t tag);  // null when the tag names no object
  tag_t getTag() const;

 protected:
  explicit UgObject(tag_t tag);

  tag_t tag_;
};

class UG_API UgPart : public UgObject {
 public:
  UgPart* askOwningPart() const override;
  ~UgPart() override;

 protected:
  explicit UgPart(tag_t tag);
};
