// Report-local identities: reports that leave the machine carry small numbers instead of
// user-chosen names (which may hold addresses or credentials). A numbering is valid only
// within the one report that created it; the mapping back to names is never exported.

export const REPORT_IDENTITY_MODE = "report-local-anonymous";

export type ReportIdentity = (name: string) => number;

// A fresh numbering: each distinct name gets 1, 2, 3, … in the order of first use.
export function reportIdentity(): ReportIdentity {
  const numbers = new Map<string, number>();
  return (name: string) => {
    let n = numbers.get(name);
    if (n === undefined) {
      n = numbers.size + 1;
      numbers.set(name, n);
    }
    return n;
  };
}
