// The name register's section of the name server's diagnostic report.

#include "foundation/ZnOStream.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServerReport.h"

namespace {

ZnUniString Text(const char* text) { return ZnUniString(text); }

// The iterator takes a non-const list, hence the const_cast; the walk itself only compares.
bool Holds(const ZnDList<ZnSubnet>& list, const ZnSubnet& subnet) {
  ZnDListIterator<ZnSubnet> it(const_cast<ZnDList<ZnSubnet>&>(list));
  while (it++) {
    if (*it.Current() == subnet) return true;
  }
  return false;
}

}  // namespace

void ZnNameRegister::Dump(ZnOStream& out) {
  ZnReportHeading(out, "Name Registration Status");
  if (names.Empty()) {
    out << Text("No netbios names\n");
    return;
  }
  out << Text("NetBIOS names\n");
  // Asked once, since the answer is the same for every name in the report.
  const bool winsClient = WinsClient();
  ZnDListIterator<ZnRegisteredName> it(names);
  while (it++) {
    const ZnRegisteredName& name = *it.Current();
    out << Text(" |- ") << name.PrettiestName() << Text("\n");
    out << Text(name.group ? " |   |- Group\n" : " |   |- Unique\n");
    if (name.broadcastOnly == 1 && winsClient) out << Text(" |   |- Registered by broadcast\n");
    ZnDListIterator<ZnSubnet> s(const_cast<ZnDList<ZnSubnet>&>(name.subnets));
    while (s++) {
      const ZnSubnet& subnet = *s.Current();
      out << Text(" |   |- ") << ZnReportSubnet(subnet) << Text("\n");
      // A registered subnet gets no ownership line. Otherwise the believed list picks the wording,
      // and pending is tested on its own below, so one subnet can show both "Not owned." and
      // "Registering".
      if (!Holds(name.registeredSubnets, subnet))
        out << Text(Holds(name.believedSubnets, subnet) ? " |   |- Not owned. (But believed)\n"
                                                        : " |   |- Not owned.\n");
      if (Holds(name.pendingSubnets, subnet)) out << Text(" |   |- Registering\n");
      ZnInetAddr alias;
      // The address is printed only when CheckAlias returns non-zero. Declaring it inside the loop
      // keeps an address found for one subnet from carrying over to the next.
      if (CheckAlias(name, subnet, alias)) out << Text(" |   |- Alias for ") << ZnReportAddress(alias) << Text("\n");
    }
  }
}
