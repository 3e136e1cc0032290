// The main window frame: header, navigation, the active tab and the profile dialog.
import * as Dropdown from "@radix-ui/react-dropdown-menu";
import * as Switch from "@radix-ui/react-switch";
import { BarChart3, ExternalLink, House, LogOut, Moon, NotebookPen, Pause, RotateCw, Settings, Sun, User as UserIcon } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { toast } from "sonner";
import { appVersion, invoke, listen, openUrl } from "@vexamora/page-kit";
import { usage } from "./lib/analytics";
import { logout } from "./lib/auth";
import { SUPPORT_EMAIL, WEB_SITE, WEB_SITE_DOMAIN } from "./lib/config";
import { useLogging } from "./frame/logging";
import { OverviewTab, useOverview } from "./overview/OverviewTab";
import { ReportsTab } from "./reports/ReportsTab";
import { ProfileModal } from "./settings/ProfileModal";
import { SettingsTab } from "./settings/SettingsTab";
import { UpdateBadge, useStartupUpdateCheck, type FoundUpdate } from "./settings/updates";
import { useTheme } from "./theme";
import { initials } from "./ui";
import { useUserContext } from "./user/UserContext";

export const TABS = [
  { value: "overview", label: "Overview", Icon: House },
  { value: "reports", label: "Reports", Icon: BarChart3 },
  { value: "settings", label: "Settings", Icon: Settings },
] as const;
export type Tab = (typeof TABS)[number]["value"];

const isTab = (value: string | null): value is Tab => TABS.some((t) => t.value === value);

export function App() {
  const { user } = useUserContext();
  const { theme, setTheme } = useTheme();
  const navigate = useNavigate();
  const location = useLocation();
  const [active, setActive] = useState<Tab>("overview");
  const [version, setVersion] = useState("");
  const [profileOpen, setProfileOpen] = useState(false);
  const [found, setFound] = useState<FoundUpdate | null>(null);
  const { logging, busy: loggingBusy, toggle } = useLogging(user);
  const overview = useOverview(user?.id || undefined, active === "overview");

  const setActiveTabWithUrl = useCallback(
    (tab: Tab) => {
      setActive(tab);
      navigate({ pathname: "/", search: `?tab=${tab}` }, { replace: true });
    },
    [navigate],
  );

  useEffect(() => {
    const tab = new URLSearchParams(location.search).get("tab");
    if (isTab(tab)) setActive(tab);
  }, [location.search]);

  useEffect(() => {
    usage("desktop_tab_viewed", { tab: active });
    // The window scrolls, not the tab: a tab opens at its top, not where the last one was left.
    window.scrollTo(0, 0);
  }, [active]);

  useEffect(() => {
    appVersion().then((v) => setVersion(typeof v === "string" ? v : ""), () => {});
    let stop: (() => void) | null = null;
    let gone = false;
    listen<{ screenshot_type?: unknown; trigger_source?: unknown }>("screenshot-capture-started", ({ payload }) => {
      const { screenshot_type, trigger_source } = payload ?? {};
      if (!screenshot_type || !trigger_source) return;
      usage("desktop_screenshot_capture_started", { screenshot_type, trigger_source });
    }).then((unlisten) => (gone ? unlisten() : (stop = unlisten)), () => {});
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  useStartupUpdateCheck(setFound, () => setActiveTabWithUrl("settings"));

  async function signOut() {
    try {
      await logout();
      navigate("/login", { replace: true });
    } catch {
      // reported by the wrapper; the user stays here
    }
  }

  const copySupport = () =>
    invoke("copy_text_to_clipboard", { text: SUPPORT_EMAIL }).then(
      () => toast.success("Email copied to clipboard"),
      () => toast.error("Failed to copy"),
    );
  const openSite = () => openUrl(WEB_SITE).catch(() => toast.error("Failed to open link"));

  const first = user?.profile?.first_name ?? "";
  const last = user?.profile?.last_name ?? "";

  return (
    <div className="frame">
      <header className="frame-header">
        <img src="/vexamora.png" alt="Vexamora" className="logo" height={48} />
        <div className="brand">
          <div className="brand-line">
            <h1>Vexamora</h1>
            {version && <span className="version">v{version}</span>}
            {found && <UpdateBadge update={found} onInstall={() => setActiveTabWithUrl("settings")} />}
          </div>
          <p className="muted small">Daily activity, simplified</p>
        </div>
        <div className="header-actions">
          <button
            type="button"
            className={`pill ${logging ? "pill-logging" : "pill-idle"}`}
            disabled={loggingBusy}
            aria-busy={loggingBusy}
            onClick={() => void toggle()}
          >
            {logging ? <Pause size={16} aria-hidden="true" /> : <NotebookPen size={16} aria-hidden="true" />}
            {logging ? "Pause Logging" : "Start Logging"}
          </button>
          <button type="button" className="round" title="Reload app" aria-label="Reload app" onClick={() => window.location.reload()}>
            <RotateCw size={16} aria-hidden="true" />
          </button>
          <Dropdown.Root>
            <Dropdown.Trigger asChild>
              <button type="button" className="round avatar" aria-label="User menu">
                {initials(first, last)}
              </button>
            </Dropdown.Trigger>
            <Dropdown.Portal>
              <Dropdown.Content className="menu user-menu" align="end" sideOffset={6}>
                <div className="menu-label">
                  <div>{`${first} ${last}`}</div>
                  <div className="muted small">{user?.email}</div>
                </div>
                <Dropdown.Separator className="menu-separator" />
                <Dropdown.Item className="menu-item" onSelect={(e) => e.preventDefault()}>
                  {theme === "dark" ? <Moon size={16} aria-hidden="true" /> : <Sun size={16} aria-hidden="true" />}
                  <span className="menu-item-text">Theme</span>
                  <Switch.Root
                    className="switch"
                    aria-label="Dark theme"
                    checked={theme === "dark"}
                    onCheckedChange={(on) => setTheme(on ? "dark" : "light")}
                  >
                    <Switch.Thumb className="switch-thumb" />
                  </Switch.Root>
                </Dropdown.Item>
                <Dropdown.Separator className="menu-separator" />
                <Dropdown.Item className="menu-item" onSelect={() => setProfileOpen(true)}>
                  <UserIcon size={16} aria-hidden="true" /> Profile
                </Dropdown.Item>
                <Dropdown.Item className="menu-item" onSelect={() => setActiveTabWithUrl("settings")}>
                  <Settings size={16} aria-hidden="true" /> Settings
                </Dropdown.Item>
                <Dropdown.Separator className="menu-separator" />
                <Dropdown.Item className="menu-item" onSelect={() => void signOut()}>
                  <LogOut size={16} aria-hidden="true" /> Sign out
                </Dropdown.Item>
              </Dropdown.Content>
            </Dropdown.Portal>
          </Dropdown.Root>
        </div>
      </header>
      <div className="frame-body">
        <nav className="frame-nav" aria-label="Tabs">
          <div className="nav-tabs">
            {TABS.map(({ value, label, Icon }) => (
              <button
                key={value}
                type="button"
                className={`nav-tab${active === value ? " active" : ""}`}
                aria-current={active === value ? "page" : undefined}
                aria-label={label}
                onClick={() => setActiveTabWithUrl(value)}
              >
                <Icon size={18} aria-hidden="true" />
                <span className="nav-label">{label}</span>
              </button>
            ))}
          </div>
          <div className="nav-foot">
            <button type="button" className="text-button small" onClick={() => void copySupport()}>
              Need help? {SUPPORT_EMAIL}
            </button>
            <button type="button" className="text-button small" onClick={() => void openSite()}>
              <ExternalLink size={12} aria-hidden="true" /> {WEB_SITE_DOMAIN}
            </button>
          </div>
        </nav>
        <main className="frame-content">
          {active === "settings" ? (
            <SettingsTab appVersion={version} onUpdateAvailable={setFound} />
          ) : active === "reports" ? (
            <ReportsTab userId={user?.id || undefined} refreshOverviewCache={overview.refreshOverviewCache} />
          ) : (
            <OverviewTab state={overview.state} onRetry={() => void overview.fetchOverviewData()} />
          )}
        </main>
      </div>
      <ProfileModal open={profileOpen} onOpenChange={setProfileOpen} />
    </div>
  );
}
