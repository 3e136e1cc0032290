import { useEffect, useState } from "react";
import { appVersion } from "@vexamora/page-kit";

// The main window's frame until its screens arrive: the mark, the name and the version.
export function App() {
  const [version, setVersion] = useState("");
  useEffect(() => {
    appVersion().then(setVersion, () => {});
  }, []);
  return (
    <main className="shell">
      <img className="shell-mark" src="/vexamora.png" alt="" width={89} height={75} />
      <h1>Vexamora</h1>
      <p className="shell-status" role="status">
        Loading…
      </p>
      {version && <p className="shell-version">{version}</p>}
    </main>
  );
}
