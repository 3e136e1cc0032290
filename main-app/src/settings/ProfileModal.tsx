import * as Dialog from "@radix-ui/react-dialog";
import { ShieldCheck, X } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { captureException, invoke } from "@vexamora/page-kit";
import { authApi } from "../lib/api";
import { Button, ErrorBox, initials } from "../ui";
import { useUserContext } from "../user/UserContext";

export function ProfileModal({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { user, updateUser } = useUserContext();
  const [first, setFirst] = useState("");
  const [last, setLast] = useState("");
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [passwordError, setPasswordError] = useState("");
  const [savingProfile, setSavingProfile] = useState(false);
  const [savingPassword, setSavingPassword] = useState(false);

  useEffect(() => {
    if (!open) return;
    setFirst(user?.profile?.first_name ?? "");
    setLast(user?.profile?.last_name ?? "");
    setCurrent("");
    setNext("");
    setConfirm("");
    setPasswordError("");
  }, [open, user]);

  async function saveProfile() {
    setSavingProfile(true);
    try {
      await updateUser({ profile: { first_name: first, last_name: last, avatar_url: user?.profile?.avatar_url ?? null } });
      toast.success("Profile updated");
      await invoke("show_notification", { title: "Profile Updated", body: "Your profile details have been saved." }).catch(() => {});
      onOpenChange(false);
    } catch (failure) {
      captureException(failure);
      toast.error("Failed to update profile");
    }
    setSavingProfile(false);
  }

  async function changePassword() {
    setPasswordError("");
    if (next.length < 8) return setPasswordError("Password must be at least 8 characters");
    if (next !== confirm) return setPasswordError("Passwords do not match");
    setSavingPassword(true);
    try {
      await authApi.changePassword(current, next);
      toast.success("Password changed");
      await invoke("show_notification", { title: "Password Changed", body: "Your password has been updated successfully." }).catch(() => {});
      onOpenChange(false);
    } catch (failure) {
      captureException(failure);
      setPasswordError(failure instanceof Error && failure.message ? failure.message : "Failed to change password");
    }
    setSavingPassword(false);
  }

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog profile-dialog">
          <header className="dialog-header sticky">
            <div className="grow">
              <Dialog.Title className="dialog-title">Edit Profile</Dialog.Title>
              <Dialog.Description className="muted small">Update your personal details and password</Dialog.Description>
            </div>
            <Dialog.Close className="round ghost" aria-label="Close">
              <X size={16} aria-hidden="true" />
              <span className="sr-only">Close</span>
            </Dialog.Close>
          </header>
          <div className="dialog-body">
            <div className="profile-head">
              <span className="round avatar">{initials(user?.profile?.first_name, user?.profile?.last_name)}</span>
              <span className="muted small">{user?.email}</span>
            </div>
            <div className="field-row">
              <label className="field">
                First name
                <input value={first} onChange={(e) => setFirst(e.target.value)} />
              </label>
              <label className="field">
                Last name
                <input value={last} onChange={(e) => setLast(e.target.value)} />
              </label>
            </div>
            <Button className="wide" disabled={savingProfile} onClick={() => void saveProfile()}>
              {savingProfile ? "Saving..." : "Save Profile"}
            </Button>
            <hr className="separator" />
            <h3 className="section-title">
              <ShieldCheck size={16} aria-hidden="true" /> Change Password
            </h3>
            <ErrorBox text={passwordError} />
            <label className="field">
              Current password
              <input type="password" value={current} onChange={(e) => setCurrent(e.target.value)} />
            </label>
            <label className="field">
              New password
              <input type="password" value={next} onChange={(e) => setNext(e.target.value)} />
            </label>
            <label className="field">
              Confirm new password
              <input type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
            </label>
            <Button variant="outline" className="wide" disabled={savingPassword || !current || !next || !confirm} onClick={() => void changePassword()}>
              {savingPassword ? "Changing..." : "Change Password"}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
