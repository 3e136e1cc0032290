// The user's logo on the canvas (upload, opacity, size, position) and the watermarks saved on the
// service, the enabled ones kept in the program's local store for every capture.
import { captureException, failureText, injectedApiBase, invoke } from "@vexamora/page-kit";
import Konva from "konva";
import type { Editor, Tool } from "../../editor/Editor";
import type { ElementRecord } from "../../editor/registry";
import { baseSize, watermarkCentre, watermarkSize } from "../../editor/watermark-geometry";
import { serviceFetch } from "../../export/service";
import type { ToastKind } from "../../export/names";
import { placeIcons } from "../../ui/icons";
import { showToast } from "../../ui/toast";
import type { SelectTool } from "../select/SelectTool";
import {
  cachedImage,
  cacheImage,
  forgetImage,
  imageAddress,
  localRecord,
  LocalStoreQueue,
  NO_IMAGE,
  nearestPosition,
  positionWords,
  type SavedWatermark,
} from "./rules";
import { WATERMARK_SECTION } from "./section";

const MAX_FILE = 10 * 1024 * 1024;
const toast = (message: string, kind: ToastKind = "info") => showToast(message, kind, 4000);
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

function decode(src: string, failure: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(failure));
    image.src = src;
  });
}

export class WatermarkTool implements Tool {
  readonly id = "watermark";
  private image: HTMLImageElement | null = null;
  private imageData: string | null = null;
  private fileName: string | null = null;
  private editingId: string | null = null;
  private opacity = 0.5;
  private scale = 1;
  private position = "bottom-right";
  private saved: SavedWatermark[] = [];
  private open = new Set<string>();
  private userId: string;
  private readonly queue = new LocalStoreQueue((cmd, args) => invoke(cmd, args));
  private selected: readonly ElementRecord[] = [];

  constructor(
    private readonly editor: Editor,
    private readonly select: SelectTool,
  ) {
    this.userId = typeof window.user_id === "string" && window.user_id !== "" ? window.user_id : "unknown";
    const section = document.createElement("section");
    section.id = "watermarkProperties";
    section.className = "panel-section";
    section.hidden = true;
    section.innerHTML = WATERMARK_SECTION;
    placeIcons(section);
    (document.getElementById("counterProperties") ?? document.getElementById("emojiPanel"))?.after(section);

    const input = byId<HTMLInputElement>("watermarkFileInput");
    byId("uploadWatermarkBtn").addEventListener("click", () => input.click());
    input.addEventListener("change", () => {
      const file = input.files?.[0];
      if (file) void this.upload(file);
    });
    byId("removeWatermarkImageBtn").addEventListener("click", () => this.removeImage());
    const opacity = byId<HTMLInputElement>("watermarkOpacity");
    opacity.addEventListener("input", () => {
      this.opacity = Number(opacity.value) / 100;
      byId("watermarkOpacityValue").textContent = `${opacity.value}%`;
      this.updateTarget();
    });
    const size = byId<HTMLInputElement>("watermarkSize");
    size.addEventListener("input", () => {
      this.scale = Number(size.value) / 100;
      byId("watermarkSizeValue").textContent = `${size.value}%`;
      this.updateTarget();
      const target = this.target();
      if (target) this.markPosition(this.nearest(target));
    });
    for (const slider of [opacity, size]) {
      slider.addEventListener("change", () => {
        if (this.target()) editor.saveState();
      });
    }
    for (const button of section.querySelectorAll<HTMLElement>(".position-btn")) {
      button.addEventListener("click", () => this.moveTo(button.dataset.position!));
    }
    byId("saveWatermarkChangesBtn").addEventListener("click", () => void this.save());
    byId<HTMLInputElement>("saveWatermarkToggle").addEventListener("change", (e) => {
      const box = e.target as HTMLInputElement;
      if (this.editingId) void this.toggle(this.editingId, box.checked, null, box);
    });
    byId("savedWatermarksHeader").addEventListener("click", () => {
      const list = byId("watermarksList");
      list.hidden = !list.hidden;
      byId("savedWatermarksHeader").classList.toggle("open", !list.hidden);
    });
  }

  private elements(): Konva.Group[] {
    return this.editor.registry.nodesOf("watermark") as Konva.Group[];
  }

  activate(): void {
    void this.refreshUserId();
    this.editor.stage.container().style.cursor = "default";
    void this.loadList();
    const last = this.elements().at(-1);
    if (last) this.controlsFrom(last);
  }

  private async refreshUserId(): Promise<void> {
    try {
      const id = await invoke<unknown>("get_user_id");
      if (typeof id === "string" && id !== "" && id !== "unknown") this.userId = id;
    } catch (error) {
      console.warn("Could not read the user id:", error);
      captureException(error);
    }
  }

  private base(): string {
    return `${injectedApiBase()}/watermark`;
  }

  // ---- the image and its element ----

  private async upload(file: File): Promise<void> {
    const input = byId<HTMLInputElement>("watermarkFileInput");
    const refuse = (message: string, kind: ToastKind) => {
      toast(message, kind);
      input.value = "";
    };
    if (!["image/png", "image/jpeg", "image/jpg"].includes(file.type)) return refuse("Please select a PNG or JPG image file only", "warning");
    if (file.size > MAX_FILE) return refuse("File size too large. Maximum 10MB", "error");
    let data: string;
    try {
      data = await new Promise<string>((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(new Error("Failed to read file"));
        reader.readAsDataURL(file);
      });
    } catch {
      return refuse("Failed to read file", "error");
    }
    let image: HTMLImageElement;
    try {
      image = await decode(data, "Failed to load image. Please try another file.");
    } catch {
      return refuse("Failed to load image. Please try another file.", "error");
    }
    this.image = image;
    this.imageData = data;
    this.fileName = file.name;
    this.editingId = null;
    byId<HTMLInputElement>("saveWatermarkToggle").checked = false;
    this.showImage();
    const name = byId<HTMLInputElement>("watermarkName");
    if (name.value.trim() === "") name.value = `Watermark ${this.saved.length + 1}`;
    this.clearElements();
    this.addElement();
    toast("✓ Watermark added!", "success");
  }

  private showImage(): void {
    byId<HTMLImageElement>("watermarkPreviewImg").src = this.imageData ?? "";
    byId("watermarkFileName").textContent = this.fileName ?? "";
    byId("watermarkPreviewSection").hidden = this.image === null;
    byId("watermarkSettingsSection").hidden = this.image === null;
  }

  private clearElements(): void {
    for (const node of this.elements()) {
      this.editor.registry.unregister(node);
      node.destroy();
    }
    if (this.selected.some((r) => r.type === "watermark")) this.select.clear();
    this.editor.annotations.batchDraw();
  }

  private sizeFor(image: CanvasImageSource & { width: number; height: number }, scale: number) {
    return watermarkSize(baseSize(this.editor.width, this.editor.height), image.width / image.height, scale);
  }

  private addElement(): void {
    if (!this.image) return;
    const size = this.sizeFor(this.image, this.scale);
    const centre = watermarkCentre(this.position, size, { width: this.editor.width, height: this.editor.height });
    const group = new Konva.Group({ ...centre, name: "watermark-group", watermarkScale: this.scale, watermarkId: this.editingId ?? undefined });
    group.add(new Konva.Image({ name: "watermark-content", image: this.image, ...size, offsetX: size.width / 2, offsetY: size.height / 2, opacity: this.opacity }));
    this.editor.annotations.add(group);
    this.editor.registry.register(group, "watermark");
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  // The first selected watermark, else the last one on the canvas.
  private target(): Konva.Group | undefined {
    return (this.selected.find((r) => r.type === "watermark")?.node as Konva.Group | undefined) ?? this.elements().at(-1);
  }

  private content(group: Konva.Group): Konva.Image {
    return group.findOne(".watermark-content") as Konva.Image;
  }

  private updateTarget(): void {
    const group = this.target();
    if (!group || !this.image) return;
    const content = this.content(group);
    const shown = content.image() as HTMLImageElement;
    const size = this.sizeFor(shown, this.scale);
    content.opacity(this.opacity);
    content.size(size);
    content.offset({ x: size.width / 2, y: size.height / 2 });
    group.setAttr("watermarkScale", this.scale);
    this.select.refresh();
    this.editor.annotations.batchDraw();
  }

  private nearest(group: Konva.Group): string {
    const content = this.content(group);
    return nearestPosition({ x: group.x(), y: group.y() }, { width: content.width(), height: content.height() }, { width: this.editor.width, height: this.editor.height });
  }

  private markPosition(position: string): void {
    this.position = position;
    for (const b of document.querySelectorAll<HTMLElement>(".position-btn")) b.classList.toggle("active", b.dataset.position === position);
  }

  private moveTo(position: string): void {
    this.markPosition(position);
    const group = this.target();
    if (!group) return;
    const content = this.content(group);
    const centre = watermarkCentre(position, { width: content.width(), height: content.height() }, { width: this.editor.width, height: this.editor.height });
    new Konva.Tween({
      node: group,
      duration: 0.3,
      easing: Konva.Easings.EaseInOut,
      ...centre,
      onFinish: () => {
        this.select.refresh();
        this.editor.saveState();
      },
    }).play();
  }

  private controlsFrom(group: Konva.Group): void {
    const opacity = this.content(group).opacity();
    const scale = Number(group.getAttr("watermarkScale") ?? 1);
    this.opacity = opacity;
    this.scale = scale;
    byId<HTMLInputElement>("watermarkOpacity").value = String(Math.round(opacity * 100));
    byId("watermarkOpacityValue").textContent = `${Math.round(opacity * 100)}%`;
    byId<HTMLInputElement>("watermarkSize").value = String(Math.round(scale * 100));
    byId("watermarkSizeValue").textContent = `${Math.round(scale * 100)}%`;
    this.markPosition(this.nearest(group));
  }

  syncSelection(selected: readonly ElementRecord[]): void {
    this.selected = selected;
    const first = selected.find((r) => r.type === "watermark");
    if (first) this.controlsFrom(first.node as Konva.Group);
  }

  applyToSelection(selected: readonly ElementRecord[]): void {
    for (const r of selected) if (r.type === "watermark") this.content(r.node as Konva.Group).opacity(this.opacity);
  }

  private removeImage(): void {
    this.clearElements();
    this.image = null;
    this.imageData = null;
    this.editingId = null;
    this.fileName = null;
    this.showImage();
    byId<HTMLInputElement>("watermarkFileInput").value = "";
    byId<HTMLInputElement>("watermarkName").value = "";
    this.opacity = 0.5;
    this.scale = 1;
    byId<HTMLInputElement>("watermarkOpacity").value = "50";
    byId("watermarkOpacityValue").textContent = "50%";
    byId<HTMLInputElement>("watermarkSize").value = "100";
    byId("watermarkSizeValue").textContent = "100%";
    this.markPosition("bottom-right");
    byId<HTMLInputElement>("saveWatermarkToggle").checked = false;
  }

  // ---- saved watermarks ----

  private async request(path: string, init: RequestInit = {}): Promise<Response> {
    return serviceFetch(`${this.base()}${path}`, init);
  }

  private form(fields: Record<string, string | number | boolean>): FormData {
    const form = new FormData();
    for (const [k, v] of Object.entries(fields)) form.append(k, String(v));
    return form;
  }

  async loadList(): Promise<void> {
    if (this.userId === "unknown") await this.refreshUserId();
    let reply: { success?: unknown; watermarks?: unknown };
    try {
      const response = await this.request("/list");
      if (!response.ok) {
        console.warn(`Could not load saved watermarks: ${response.status}`);
        return;
      }
      reply = await response.json();
    } catch (error) {
      console.warn("Could not load saved watermarks:", error);
      return;
    }
    if (!reply.success || !Array.isArray(reply.watermarks)) return;
    this.saved = reply.watermarks as SavedWatermark[];
    this.renderCards();
    // Disabled ones leave the local store too, so captures never apply a watermark shown as off.
    for (const w of this.saved) {
      try {
        await this.syncLocal(w.id);
      } catch (error) {
        console.warn("Could not update the local watermark:", error);
        captureException(error);
      }
    }
  }

  private async syncLocal(id: string): Promise<void> {
    const w = this.saved.find((s) => s.id === id);
    if (!w) return;
    if (!w.enabled) {
      await this.queue.remove(id);
      return;
    }
    if (this.imageData?.startsWith("data:image/") && this.editingId === id) {
      await this.queue.save({ ...localRecord(w, this.userId), image_data: this.imageData });
      return;
    }
    await this.queue.cache(localRecord(w, this.userId));
  }

  private busy(button: HTMLElement | null, label: string | null): void {
    if (!button) return;
    if (label) {
      button.dataset.label = button.textContent ?? "";
      button.textContent = label;
      button.setAttribute("disabled", "");
      button.classList.add("busy");
    } else {
      button.textContent = button.dataset.label ?? button.textContent;
      button.removeAttribute("disabled");
      button.classList.remove("busy");
    }
  }

  private async save(): Promise<void> {
    if (!this.imageData) {
      toast("Please upload a watermark image first", "warning");
      return;
    }
    const button = byId("saveWatermarkChangesBtn");
    const name = byId<HTMLInputElement>("watermarkName").value.trim() || `Watermark ${this.saved.length + 1}`;
    this.busy(button, "Saving...");
    try {
      const enabled = byId<HTMLInputElement>("saveWatermarkToggle").checked;
      const fields = { name, opacity: this.opacity, size: this.scale, position: this.position, enabled };
      const file = await (await fetch(this.imageData)).blob();
      if (this.editingId) {
        toast("Updating watermark settings...");
        const form = this.form({ user_id: typeof window.user_id === "string" ? window.user_id : "", ...fields });
        form.append("file", file, this.fileName || "watermark.png");
        const response = await this.request(`/update/${encodeURIComponent(this.editingId)}`, { method: "POST", body: form });
        if (!response.ok) throw new Error("Failed to update watermark");
        toast(`✓ Watermark "${name}" updated successfully!`, "success");
      } else {
        toast("Saving new watermark...");
        const form = this.form({ user_id: this.userId, ...fields });
        form.append("file", file, this.fileName || "watermark.png");
        const response = await this.request("/add", { method: "POST", body: form });
        if (!response.ok) throw new Error("Failed to save watermark");
        const reply = await response.json();
        this.editingId = String(reply.watermark.id);
        for (const node of this.elements()) node.setAttr("watermarkId", this.editingId);
        toast(`✓ Watermark "${name}" saved successfully!`, "success");
      }
      await this.loadList();
    } catch (error) {
      console.warn("Failed to save watermark:", error);
      captureException(error);
      toast("Failed to save watermark. Please try again.", "error");
    } finally {
      this.busy(button, null);
    }
  }

  private async toggle(id: string, enabled: boolean, button: HTMLElement | null, box: HTMLInputElement | null): Promise<void> {
    if (this.userId === "unknown") await this.refreshUserId();
    this.busy(button, "Processing...");
    try {
      const response = await this.request(`/toggle/${encodeURIComponent(id)}`, {
        method: "POST",
        body: this.form({ user_id: this.userId, watermark_id: id, enabled }),
      });
      if (!response.ok) throw new Error("Failed to toggle watermark");
      const entry = this.saved.find((w) => w.id === id);
      if (entry) {
        entry.enabled = enabled;
        try {
          await this.syncLocal(id);
        } catch (error) {
          captureException(error);
          entry.enabled = !enabled;
          this.renderCards();
          toast(enabled ? "Could not download the watermark image. Check your connection and try again." : "Could not update the watermark. Try again.", "error");
          if (box) box.checked = !enabled;
          return;
        }
      }
      this.renderCards();
      toast(enabled ? "✓ Watermark enabled" : "✓ Watermark disabled", "success");
      if (box) toast(enabled ? "Watermark enabled for future screenshots" : "Watermark disabled for future screenshots");
    } catch (error) {
      console.warn("Failed to toggle watermark:", error);
      captureException(error);
      toast("Failed to toggle watermark", "error");
      if (box) box.checked = !enabled;
    } finally {
      this.busy(button, null);
    }
  }

  private confirmDelete(name: string): Promise<boolean> {
    return new Promise((answer) => {
      const overlay = document.createElement("div");
      overlay.className = "modal confirm-dialog";
      overlay.innerHTML = `<div class="modal-content" role="dialog"><h3>Delete Watermark</h3><p></p><div class="modal-actions"><button type="button" data-answer="no">Cancel</button><button type="button" class="danger" data-answer="yes">Delete</button></div></div>`;
      overlay.querySelector("p")!.textContent = `Are you sure you want to delete "${name}"? This action cannot be undone.`;
      const done = (yes: boolean) => {
        overlay.remove();
        document.removeEventListener("keydown", escape, true);
        answer(yes);
      };
      const escape = (e: KeyboardEvent) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          done(false);
        }
      };
      overlay.addEventListener("click", (e) => {
        const choice = (e.target as HTMLElement).dataset.answer;
        if (choice) done(choice === "yes");
        else if (e.target === overlay) done(false);
      });
      document.addEventListener("keydown", escape, true);
      document.body.append(overlay);
    });
  }

  private async remove(id: string, button: HTMLElement): Promise<void> {
    if (this.userId === "unknown") await this.refreshUserId();
    const entry = this.saved.find((w) => w.id === id);
    if (!entry || !(await this.confirmDelete(entry.name))) return;
    this.busy(button, "Deleting...");
    try {
      toast("Deleting watermark...");
      const response = await this.request(`/delete/${encodeURIComponent(id)}`, { method: "DELETE" });
      if (!response.ok) throw new Error("Failed to delete watermark");
      await this.queue.remove(id);
      forgetImage(localStorage, id);
      if (this.editingId === id) this.removeImage();
      toast("✓ Watermark deleted successfully", "success");
      await this.loadList();
    } catch (error) {
      console.warn("Failed to delete watermark:", error);
      captureException(error);
      toast("Failed to delete watermark", "error");
    } finally {
      this.busy(button, null);
    }
  }

  private async edit(id: string): Promise<void> {
    const w = this.saved.find((s) => s.id === id);
    if (!w) return;
    try {
      const address = imageAddress(w);
      let data = cachedImage(localStorage, id, address);
      if (!data) {
        if (!address) throw new Error(NO_IMAGE);
        data = String(await invoke("fetch_remote_image_data_uri", { url: address }));
      }
      const image = await decode(data, "Failed to decode watermark image");
      cacheImage(localStorage, id, data, address);
      this.image = image;
      this.imageData = data;
      this.fileName = w.name;
      this.editingId = id;
      this.showImage();
      this.opacity = w.opacity;
      this.scale = w.size;
      byId<HTMLInputElement>("watermarkOpacity").value = String(Math.round(w.opacity * 100));
      byId("watermarkOpacityValue").textContent = `${Math.round(w.opacity * 100)}%`;
      byId<HTMLInputElement>("watermarkSize").value = String(Math.round(w.size * 100));
      byId("watermarkSizeValue").textContent = `${Math.round(w.size * 100)}%`;
      byId<HTMLInputElement>("watermarkName").value = w.name;
      this.markPosition(w.position);
      byId<HTMLInputElement>("saveWatermarkToggle").checked = w.enabled;
      this.clearElements();
      this.addElement();
      document.querySelector(".properties-panel")?.scrollTo({ top: 0, behavior: "smooth" });
      toast(w.enabled ? `✓ Editing "${w.name}" (Currently active for all screenshots)` : `✓ Editing "${w.name}" (Enable checkbox to activate)`);
    } catch (error) {
      console.warn("Failed to load watermark:", failureText(error));
      captureException(error);
      toast("Failed to load watermark", "error");
    }
  }

  private renderCards(): void {
    const list = byId("watermarksList");
    byId("watermarkCount").textContent = `${this.saved.length} watermarks saved`;
    if (this.saved.length === 0) {
      list.innerHTML = `<div class="empty-list"><p>No saved watermarks yet</p><p class="hint">Upload and save a watermark to see it here</p></div>`;
      return;
    }
    list.replaceChildren(
      ...this.saved.map((w) => {
        const card = document.createElement("div");
        card.className = `watermark-card${w.enabled ? " enabled" : ""}`;
        card.dataset.id = w.id;
        card.innerHTML = `
          <div class="card-header">
            <div class="thumb"><img alt="" />${w.enabled ? '<span class="badge">✓</span>' : ""}</div>
            <div class="card-title"><div class="card-name"></div><div class="card-status"></div></div>
          </div>
          <div class="card-details">
            <p>Opacity: <span class="v-opacity"></span></p>
            <p>Size: <span class="v-size"></span></p>
            <p>Position: <span class="v-position"></span></p>
            <div class="card-actions">
              <button type="button" data-action="edit">Edit</button>
              <button type="button" data-action="toggle"></button>
              <button type="button" data-action="delete" class="danger">Delete</button>
            </div>
          </div>`;
        const address = imageAddress(w);
        if (address) card.querySelector("img")!.src = address;
        card.querySelector(".card-name")!.textContent = w.name;
        card.querySelector(".card-status")!.textContent = w.enabled ? "Active for all screenshots" : "Not active";
        card.querySelector(".v-opacity")!.textContent = `${Math.round(w.opacity * 100)}%`;
        card.querySelector(".v-size")!.textContent = `${Math.round(w.size * 100)}%`;
        card.querySelector(".v-position")!.textContent = positionWords(w.position);
        const details = card.querySelector<HTMLElement>(".card-details")!;
        details.hidden = !this.open.has(w.id);
        card.querySelector(".card-header")!.addEventListener("click", () => {
          details.hidden = !details.hidden;
          if (details.hidden) this.open.delete(w.id);
          else this.open.add(w.id);
        });
        const toggle = card.querySelector<HTMLElement>('[data-action="toggle"]')!;
        toggle.textContent = w.enabled ? "Disable" : "Enable";
        card.querySelector('[data-action="edit"]')!.addEventListener("click", () => void this.edit(w.id));
        toggle.addEventListener("click", () => void this.toggle(w.id, !w.enabled, toggle, null));
        const del = card.querySelector<HTMLElement>('[data-action="delete"]')!;
        del.addEventListener("click", () => void this.remove(w.id, del));
        return card;
      }),
    );
  }
}
